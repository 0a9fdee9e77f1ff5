#!/usr/bin/env bash
# Installs what is missing, checks the format of the sources, builds, and runs
# the whole test suite: in a normal build, under AddressSanitizer and
# UndefinedBehaviorSanitizer, and under ThreadSanitizer; then runs every fuzz
# target for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

# build/ may have been made by scripts/run.sh without the tests.
scripts/build.sh build -DTESSALY_TESTS=ON -DTESSALY_BENCHMARKS=ON
(cd build && ctest --output-on-failure --timeout 300 -j "$jobs")

scripts/build.sh build-asan -DTESSALY_SANITIZE=ON -DTESSALY_BENCHMARKS=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure --timeout 600 -j "$jobs")

scripts/build.sh build-tsan -DTESSALY_TSAN=ON -DTESSALY_BENCHMARKS=OFF
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure --timeout 600 -j "$jobs")

scripts/fuzz.sh 20
