#!/usr/bin/env bash
# The Debian package as a person gets it: built by scripts/package from the release build, its
# files, owners, modes, control data and dependencies read with dpkg-deb, its desktop entry
# checked by desktop-file-validate and the whole package by lintian, then unpacked with dpkg -x
# and run: it reports its version, and the autostart entry it writes names the binary it runs
# as. Everything it starts speaks only to 127.0.0.1.
set -euo pipefail
repo=$1
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
tmp=$(mktemp -d)
pid=""
stop() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap stop EXIT

deb=$("$repo/scripts/package")
version=$(dpkg-deb -f "$deb" Version)
# A version that packaging/changelog does not name is refused, never built as another silently.
if refused=$(VANTRY_VERSION=9.9.9 "$repo/scripts/package" 2>&1); then fail "VANTRY_VERSION=9.9.9 was built"; fi
grep -q "VANTRY_VERSION=9.9.9, but packaging/changelog's top entry is $version" <<<"$refused" || fail "refused with: $refused"
[ "$("$repo/scripts/package")" = "$deb" ] || fail "the changelog's own version is not built again"
[ "$(basename "$deb")" = "vantry-helper_${version}_$(dpkg --print-architecture).deb" ] || fail "named $(basename "$deb")"

# Exactly these files, owned by root, with these modes; nothing else (no development backend).
listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {sub(/^\.\//, "", $6); print $1, $2, $6}' | sort -k3)
want=$(sort -k3 <<'LIST'
-rwxr-xr-x root/root usr/bin/vantry-helper
-rwxr-xr-x root/root usr/bin/vantry-thumbnailer
-rw-r--r-- root/root usr/share/man/man1/vantry-thumbnailer.1.gz
-rwxr-xr-x root/root usr/bin/vantry-fetch
-rw-r--r-- root/root usr/share/man/man1/vantry-fetch.1.gz
-rw-r--r-- root/root usr/share/applications/app.vantry.helper.desktop
-rw-r--r-- root/root usr/share/icons/hicolor/48x48/apps/app.vantry.helper.png
-rw-r--r-- root/root usr/share/icons/hicolor/64x64/apps/app.vantry.helper.png
-rw-r--r-- root/root usr/share/icons/hicolor/128x128/apps/app.vantry.helper.png
-rw-r--r-- root/root usr/share/icons/hicolor/256x256/apps/app.vantry.helper.png
-rw-r--r-- root/root usr/share/icons/hicolor/scalable/apps/app.vantry.helper.svg
-rw-r--r-- root/root usr/share/man/man1/vantry-helper.1.gz
-rw-r--r-- root/root usr/share/doc/vantry-helper/copyright
-rw-r--r-- root/root usr/share/doc/vantry-helper/changelog.gz
LIST
)
[ "$listing" = "$want" ] || fail "contents differ:$(diff <(echo "$want") <(echo "$listing") || true)"

# No maintainer scripts and no configuration files: removing the package removes only these
# files, never a person's settings or autostart entry.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sort | tr '\n' ' ')
[ "$control" = "./ ./control ./md5sums " ] || fail "control area holds: $control"

dpkg-deb -x "$deb" "$tmp/root"
bin=$tmp/root/usr/bin/vantry-helper

# The dependencies are the packages of the libraries the program links, each one and no more.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*//; s/|.*//; s/ //g' | sort -u)
owners=""
# The decoder's libraries (libvips and what it needs) and the fetch program's (libcurl and its
# TLS library) count as well; the helper links none of them.
objdump -p "$bin" | grep -q 'NEEDED.*libvips' && fail "the helper links libvips"
objdump -p "$bin" | grep -Eq 'NEEDED.*(libcurl|libssl|libcrypto|libgnutls)' && fail "the helper links libcurl or TLS"
for soname in $(objdump -p "$bin" "$tmp/root/usr/bin/vantry-thumbnailer" "$tmp/root/usr/bin/vantry-fetch" | awk '$1 == "NEEDED" {print $2}' | sort -u); do
  own=$(dpkg -S "*/$soname" | sed 's/: .*//' | tr ',' '\n' | sed 's/:.*//; s/ //g' | sort -u)
  [ -n "$(comm -12 <(echo "$own") <(echo "$depends"))" ] || fail "no dependency provides $soname ($own)"
  owners+="$own"$'\n'
done
extra=$(comm -23 <(echo "$depends") <(echo "$owners" | sort -u))
[ -z "$extra" ] || fail "dependencies that no linked library needs: $extra"

desktop=$tmp/root/usr/share/applications/app.vantry.helper.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate"
grep -qx 'Exec=vantry-helper -open' "$desktop" || fail "the desktop entry does not open the settings"
grep -qx 'Icon=app.vantry.helper' "$desktop" || fail "the desktop entry names another icon"

# Each picture has the size its folder names.
sizes=$(cd "$tmp/root/usr/share/icons/hicolor" && python3 -c '
import struct, sys
for folder in sys.argv[1:]:
    head = open(folder + "/apps/app.vantry.helper.png", "rb").read(24)
    print(folder, "%dx%d" % struct.unpack(">II", head[16:24]))' 48x48 64x64 128x128 256x256)
[ "$sizes" = $'48x48 48x48
64x64 64x64
128x128 128x128
256x256 256x256' ] || fail "icon sizes: $sizes"

# Warnings are shown, errors fail (lintian's note on running as root is left out).
lint=$(lintian --fail-on error "$deb" 2>&1) || fail "lintian: $lint"
lint=$(grep -v 'running with root privileges' <<<"$lint" || true)
echo "lintian: ${lint:-clean}"

[ "$("$bin" -version)" = "$version" ] || fail "-version prints $("$bin" -version), the package is $version"

# Started the way the desktop entry starts it (by name on PATH), the helper writes an autostart
# entry that runs the file it was started from: installed, /usr/bin/vantry-helper.
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config XDG_CACHE_HOME=$tmp/home/.cache
export VANTRY_INTERNET_PROBES="" VANTRY_UPDATE_MANIFEST=""
mkdir -p "$HOME"
PATH="$tmp/root/usr/bin:$PATH" vantry-helper -background -api http://127.0.0.1:9/api >"$tmp/out" 2>"$tmp/err" &
pid=$!
port=""
for _ in $(seq 200); do
  port=$(grep -o 'on http://127\.0\.0\.1:[0-9]*/' "$tmp/out" | grep -o '[0-9]*/$' | tr -d / || true)
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the helper ended: $(cat "$tmp/err")"
  sleep 0.05
done
[ -n "$port" ] || fail "the helper did not start: $(cat "$tmp/err")"
origin=http://127.0.0.1:$port
# The settings key goes to curl in a file, never on its command line.
secret=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["adminSecret"])' \
  "$XDG_CONFIG_HOME/VantryHelper/config.json")
(umask 077 && printf 'Cookie: vch_admin=%s\nOrigin: %s\nContent-Type: application/json\n' "$secret" "$origin" >"$tmp/headers")
status=$(curl -s -o "$tmp/reply" -w '%{http_code}' -H @"$tmp/headers" -d '{"enabled":true}' "$origin/admin/autostart")
[ "$status" = 200 ] || fail "switching autostart on answered $status: $(cat "$tmp/reply")"
entry=$XDG_CONFIG_HOME/autostart/app.vantry.helper.desktop
grep -qx "Exec=$bin -background" "$entry" || fail "the autostart entry runs another file: $(grep Exec= "$entry")"
echo "package $deb: ok"
