#!/usr/bin/env bash
# The page's speed in headless Chromium over 100,000 generated documents
# (bench/page_bench.mjs): the first results after opening the page, and a
# keystroke's results in the search box, beside the same requests timed
# from node and a static copy of the page, all measured in this run.
# Prints the medians and the targets met.
#
# Usage: bench/page.sh [REPETITIONS, default 5] [DOCUMENTS, default 100000]
# Builds a Release build in build-release/ and runs scripts/setup.sh when
# chromium, node or the browser tests' playwright-core is missing. The
# service and the stand-ins listen on free loopback ports, and the data root
# is a scratch folder, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v chromium >/dev/null || ! command -v node >/dev/null ||
  ! cmp -s tests/browser/package-lock.json tests/browser/node_modules/.installed-lock; then
  scripts/setup.sh
fi

build_log=$(mktemp)
if ! { cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release &&
  cmake --build build-release -j 4 --target tessaly_test_service tessaly_make_index; } >"$build_log" 2>&1; then
  cat "$build_log"
  exit 1
fi
rm -f "$build_log"

TESSALY_TEST_SERVICE=build-release/tessaly_test_service TESSALY_MAKE_INDEX=build-release/tessaly_make_index \
  exec node bench/page_bench.mjs "$@"
