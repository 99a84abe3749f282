#!/usr/bin/env bash
# The long runs of the crash tests: the real helper killed with SIGKILL at random moments, KILLS
# times (1000 by default), in a network namespace of its own with only loopback up.
#   settings: while it saves its settings; exits non-zero when any kill left the settings file
#             unreadable, half-written or missing a change that had been answered as done.
#   uploads:  while uploads replace one file; exits non-zero when any kill left the file empty,
#             cut short or a mix of two versions.
# Each prints the count of kills and what was answered before them.
#
#   tests/e2e/crash.sh settings|uploads [BUILD_DIR]   (default build/test; scripts/build test first)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
case "${1:-}" in
  settings) name=crash_settings_e2e_test knob=VANTRY_CRASH_KILLS ;;
  uploads) name=crash_uploads_e2e_test knob=VANTRY_UPLOAD_KILLS ;;
  *) echo "usage: tests/e2e/crash.sh settings|uploads [BUILD_DIR]" >&2; exit 2 ;;
esac
build=${2:-$here/../../build/test}
bin=$build/tests/e2e/$name
[ -x "$bin" ] || { echo "crash: $bin is missing; run scripts/build test $name" >&2; exit 2; }
export "$knob=${KILLS:-1000}" VANTRY_INTERNET_PROBES="" VANTRY_UPDATE_MANIFEST=""
unshare --net bash -c 'ip link set lo up && exec "$0" --gtest_brief=1' "$bin"
