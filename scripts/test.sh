#!/usr/bin/env bash
# Installs what is missing, checks the format of the sources, builds, and runs
# the whole test suite: in a normal build, under AddressSanitizer and
# UndefinedBehaviorSanitizer, and under ThreadSanitizer; then runs every fuzz
# target for a short while. Ends with the time each step took, also when one
# fails. Uses as many jobs as `nproc` gives (which honours taskset).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

step_names=()
step_times=()
current_step=""
current_start=0
report() {
  local status=$?
  if [ -n "$current_step" ]; then
    step_names+=("$current_step (failed)")
    step_times+=($((SECONDS - current_start)))
  fi
  printf '\n%-28s %8s\n' "step ($jobs jobs)" "time"
  local i total=0
  for i in "${!step_names[@]}"; do
    printf '%-28s %5d:%02d\n' "${step_names[$i]}" $((step_times[i] / 60)) $((step_times[i] % 60))
    total=$((total + step_times[i]))
  done
  printf '%-28s %5d:%02d\n' "total" $((total / 60)) $((total % 60))
  exit "$status"
}
trap report EXIT
# step NAME COMMAND...: runs COMMAND and notes its time under NAME.
step() {
  current_step=$1
  current_start=$SECONDS
  shift
  "$@"
  step_names+=("$current_step")
  step_times+=($((SECONDS - current_start)))
  current_step=""
}

check_format() { git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror; }
run_tests() { (cd build && ctest --output-on-failure --timeout 300 -j "$jobs"); }
run_asan_tests() {
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure --timeout 600 -j "$jobs")
}
run_tsan_tests() {
  (cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --output-on-failure --timeout 600 -j "$jobs")
}

step "set-up" scripts/setup.sh
step "format" check_format
# build/ may have been made by scripts/run.sh without the tests.
step "build" scripts/build.sh build -DTESSALY_TESTS=ON -DTESSALY_BENCHMARKS=ON
step "tests" run_tests
step "build ASan/UBSan" scripts/build.sh build-asan -DTESSALY_SANITIZE=ON -DTESSALY_BENCHMARKS=OFF
step "tests ASan/UBSan" run_asan_tests
step "build TSan" scripts/build.sh build-tsan -DTESSALY_TSAN=ON -DTESSALY_BENCHMARKS=OFF
step "tests TSan" run_tsan_tests
step "build fuzz targets" scripts/fuzz.sh build
step "fuzz targets, 20 s each" scripts/fuzz.sh 20
