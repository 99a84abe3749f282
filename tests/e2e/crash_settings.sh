#!/usr/bin/env bash
# The long run of the settings crash test: the real helper killed with SIGKILL at random moments
# while it saves the settings, KILLS times (1000 by default), in a network namespace of its own
# with only loopback up. Prints the count of kills and what was answered before them; exits
# non-zero when any kill left the settings file unreadable, half-written or missing a change
# that had been answered as done.
#
#   tests/e2e/crash_settings.sh [BUILD_DIR]   (default build/test; scripts/build test first)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/test}
bin=$build/tests/e2e/crash_settings_e2e_test
[ -x "$bin" ] || { echo "crash_settings: $bin is missing; run scripts/build test crash_settings_e2e_test" >&2; exit 2; }
export VANTRY_CRASH_KILLS=${KILLS:-1000} VANTRY_INTERNET_PROBES="" VANTRY_UPDATE_MANIFEST=""
unshare --net bash -c 'ip link set lo up && exec "$0" --gtest_brief=1' "$bin"
