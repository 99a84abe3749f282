#!/usr/bin/env python3
"""Reads an archive back with readers that owe nothing to the helper, for the tests.

archive_readback.py FILE zip|tar prints one JSON object: "entries", each entry as Python's zipfile or
tarfile reads it (name, type "d" or "f", size, sha256 of the contents, mtime in whole seconds),
and "tools", each installed reader (unzip -t, bsdtar from the file and as a stream, 7-Zip) with
whether it accepted the whole archive and what it said.
"""
import hashlib
import json
import shutil
import subprocess
import sys
import tarfile
import time
import zipfile


def digest(f):
    h = hashlib.sha256()
    size = 0
    while True:
        b = f.read(1 << 20)
        if not b:
            return h.hexdigest(), size
        h.update(b)
        size += len(b)


def zip_entries(path):
    out = []
    with zipfile.ZipFile(path) as z:
        bad = z.testzip()
        if bad is not None:
            raise SystemExit(f"zipfile: bad CRC in {bad}")
        for info in z.infolist():
            folder = info.is_dir()
            sha, size = ("", 0)
            if not folder:
                with z.open(info) as f:
                    sha, size = digest(f)
            mtime = int(time.mktime(info.date_time + (0, 0, -1)))
            out.append({"name": info.filename.rstrip("/"), "type": "d" if folder else "f", "size": size,
                        "sha256": sha, "mtime": mtime, "utf8": bool(info.flag_bits & 0x800)})
    return out


def tar_entries(path):
    out = []
    with tarfile.open(path, "r:") as t:
        for m in t:
            if not (m.isdir() or m.isfile()):
                raise SystemExit(f"tarfile: unexpected member {m.name} of type {m.type!r}")
            sha, size = ("", 0)
            if m.isfile():
                sha, size = digest(t.extractfile(m))
                if size != m.size:
                    raise SystemExit(f"tarfile: {m.name} holds {size} bytes, its header says {m.size}")
            out.append({"name": m.name.rstrip("/"), "type": "d" if m.isdir() else "f", "size": size,
                        "sha256": sha, "mtime": int(m.mtime)})
    return out


def run(cmd, stdin=None):
    p = subprocess.run(cmd, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return {"ok": p.returncode == 0, "said": p.stderr.decode(errors="replace")[-400:]}


def tools(path, form):
    out = {}
    if form == "zip" and shutil.which("unzip"):
        out["unzip"] = run(["unzip", "-tq", path])
    if shutil.which("bsdtar"):
        # Every entry's contents extracted, checked against its CRC where the form has one.
        out["bsdtar"] = run(["bsdtar", "-xOf", path])
        with open(path, "rb") as f:
            # As a stream: only the local headers and data descriptors say where entries end.
            out["bsdtar-stream"] = run(["bsdtar", "-xOf", "-"], stdin=f)
    seven = shutil.which("7zz") or shutil.which("7z")
    if seven:
        out["7z"] = run([seven, "t", "-bd", path])
    return out


def main():
    path, form = sys.argv[1], sys.argv[2]
    entries = zip_entries(path) if form == "zip" else tar_entries(path)
    print(json.dumps({"entries": entries, "tools": tools(path, form)}))


if __name__ == "__main__":
    main()
