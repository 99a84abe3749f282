#!/usr/bin/env bash
# The long run of the upload crash test: the real helper killed with SIGKILL at random moments
# while it receives uploads that replace one file, KILLS times (1000 by default), in a network
# namespace of its own with only loopback up. Prints the count of kills and of the uploads
# answered before them; exits non-zero when any kill left the file empty, cut short or a mix of
# two versions.
#
#   tests/e2e/crash_uploads.sh [BUILD_DIR]   (default build/test; scripts/build test crash_uploads_e2e_test first)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/test}
bin=$build/tests/e2e/crash_uploads_e2e_test
[ -x "$bin" ] || { echo "crash_uploads: $bin is missing; run scripts/build test crash_uploads_e2e_test" >&2; exit 2; }
export VANTRY_UPLOAD_KILLS=${KILLS:-1000} VANTRY_INTERNET_PROBES="" VANTRY_UPDATE_MANIFEST=""
unshare --net bash -c 'ip link set lo up && exec "$0" --gtest_brief=1' "$bin"
