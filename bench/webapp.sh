#!/usr/bin/env bash
# The development web app with large folders, in Debian's chromium through Playwright
# (tests/browser/webapp.bench.mjs): a folder of 100,000 files in the list and one of 20,000
# pictures in the grid, against the built helper and development backend. Figures: the time
# from the end of the listing's reply to the first frame that shows it (yardstick: the reply
# itself), a sort (yardstick: one collated sort of the same names in the page), an arrow press,
# the longest frame gap while scrolling to the end (yardstick: an idle frame gap), and the
# thumbnails asked for.
#
#   bench/webapp.sh [BUILD_DIR]     (default build/bench, see bench/CMakeLists.txt)
#
# Needs node, chromium and playwright-core (scripts/install, scripts/browser-setup). Everything
# runs on 127.0.0.1. Environment: FILES (100000), PHOTOS (20000), ROUNDS (7), PRESSES (40).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
[ "${1:-}" = "-h" ] && usage
need_tools node chromium
use_build "${1:-}"
backend=$(dirname "$helper")/vantry-dev-backend
[ -x "$backend" ] || { echo "webapp: $backend is missing" >&2; exit 2; }
[ -d "$here/../tests/browser/node_modules/playwright-core" ] || { echo "webapp: run scripts/browser-setup first" >&2; exit 2; }
bench_work

(cd "$here/../tests/browser" && VANTRY_HELPER_BIN=$helper VANTRY_DEV_BACKEND_BIN=$backend node webapp.bench.mjs) | tee "$work/out"
line=$(sed -n 's/^webapp-figures //p' "$work/out")
[ -n "$line" ] || { echo "webapp: no figures" >&2; exit 1; }
f() { node -e 'console.log(JSON.parse(process.argv[1])[process.argv[2]])' "$line" "$1"; }
figure "100k list shown after reply" "$(f listShown)" ms "≤ 1000 ms" "reply" "$(f listReply)"
figure "100k list sort" "$(f sort)" ms "≤ 200 ms" "collated sort" "$(f sortYard)"
figure "100k list arrow press" "$(f arrow)" ms "≤ 16 ms"
figure "100k list scroll, longest frame" "$(f scroll)" ms "≤ 50 ms" "idle frame" "$(f idle)"
figure "20k grid shown after reply" "$(f gridShown)" ms "≤ 1000 ms" "reply" "$(f gridReply)"
figure "20k grid arrow press" "$(f gridArrow)" ms "≤ 16 ms"
figure "20k grid scroll, longest frame" "$(f gridScroll)" ms "≤ 50 ms" "idle frame" "$(f idle)"
figure "20k grid most thumbnails at once" "$(f thumbsMost)" "" "≤ 4"
