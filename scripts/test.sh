#!/usr/bin/env bash
# Installs what is missing, checks the format of the sources, builds, and runs
# the whole test suite: in a normal build, under AddressSanitizer and
# UndefinedBehaviorSanitizer, and under ThreadSanitizer; then runs every fuzz
# target for a short while. Uses as many jobs as `nproc` gives (which honours
# taskset).
#
# The tests spend most of their time waiting, so each build after the first
# runs beside the test step before it, at the lowest priority, with its
# output kept in its folder's build.log and shown once it is done. Ends with
# the time each step took and the time of the whole, also when one fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

step_names=()
step_times=()
current_step=""
current_start=0
background_name=""
background_start=0
background_pid=""
background_log=""
background_end=""
report() {
  local status=$?
  if [ -n "$background_pid" ]; then
    kill -- -"$background_pid" 2>/dev/null || true
    wait "$background_pid" 2>/dev/null || true
    step_names+=("$background_name (stopped)")
    step_times+=($(($(date +%s) - background_start)))
  fi
  if [ -n "$current_step" ]; then
    step_names+=("$current_step (failed)")
    step_times+=($((SECONDS - current_start)))
  fi
  printf '\n%-40s %8s\n' "step ($jobs jobs)" "time"
  local i
  for i in "${!step_names[@]}"; do
    printf '%-40s %5d:%02d\n' "${step_names[$i]}" $((step_times[i] / 60)) $((step_times[i] % 60))
  done
  printf '%-40s %5d:%02d\n' "total (the clock's)" $((SECONDS / 60)) $((SECONDS % 60))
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
# beside NAME LOG COMMAND...: starts COMMAND in the background at the lowest
# priority, in a process group of its own, with its output into LOG.
beside() {
  background_name=$1
  background_log=$2
  background_start=$(date +%s)
  background_end=$background_log.end
  shift 2
  mkdir -p "$(dirname "$background_log")"
  rm -f "$background_end"
  setsid bash -c 'nice -n 19 "$@" && date +%s >"$0"' "$background_end" "$@" \
    >"$background_log" 2>&1 &
  background_pid=$!
}
# joined: waits for what `beside` started, shows its output, and notes its
# time (to its own end) under its name.
joined() {
  current_step="$background_name (beside)"
  current_start=$((SECONDS - ($(date +%s) - background_start)))
  local pid=$background_pid
  background_pid=""
  local status=0
  wait "$pid" || status=$?
  cat "$background_log"
  [ "$status" -eq 0 ] || exit "$status"
  step_names+=("$current_step")
  step_times+=($(($(cat "$background_end") - background_start)))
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
beside "build ASan/UBSan" build-asan/build.log \
  scripts/build.sh build-asan -DTESSALY_SANITIZE=ON -DTESSALY_BENCHMARKS=OFF
step "tests" run_tests
joined
beside "build TSan" build-tsan/build.log scripts/build.sh build-tsan -DTESSALY_TSAN=ON -DTESSALY_BENCHMARKS=OFF
step "tests ASan/UBSan" run_asan_tests
joined
beside "build fuzz targets" build-fuzz/build.log scripts/fuzz.sh build
step "tests TSan" run_tsan_tests
joined
step "fuzz targets, 20 s each" scripts/fuzz.sh 20
