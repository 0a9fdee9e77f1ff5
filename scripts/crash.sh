#!/usr/bin/env bash
# A longer run of the crash test: the service killed ROUNDS times (default
# 100) while clients upload and drop ten documents per kill. It listens on
# port 9900, so it runs in a network namespace of its own when it can.
#
#   scripts/crash.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-100}
scripts/build.sh build
export TESSALY_CRASH_KILLS=$rounds
export TESSALY_CRASH_DOCUMENTS=$((rounds * 10))
run=(build/tessaly_tests --gtest_filter='BinaryCrashTest.*')
if unshare -n true 2>/dev/null; then
  unshare -n sh -c 'ip link set lo up && exec "$@"' sh "${run[@]}"
else
  "${run[@]}"
fi
