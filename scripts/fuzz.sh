#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/*_fuzz.cpp) with Clang's libFuzzer and the
# address and undefined-behaviour sanitizers into build-fuzz/, and runs them
# all at once for SECONDS each (default 60). Each target starts from its seeds
# in fuzz/seeds/<name>/ and keeps what it finds in build-fuzz/corpus/<name>/.
# Fails when any target crashes, leaks, trips a sanitizer or its property, or
# runs into the per-input time-out; the input is then in
# build-fuzz/artifacts/<name>/ and the target's output in build-fuzz/logs/.
# Extra arguments after SECONDS go to every target (e.g. -jobs=4).
# `scripts/fuzz.sh build` only builds them.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

dir=build-fuzz
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSALY_FUZZ=ON >/dev/null
cmake --build "$dir" -j "${TESSALY_BUILD_JOBS:-$(nproc)}" >/dev/null
[ "$seconds" != build ] || exit 0

rm -rf "$dir/tmp" "$dir/logs"
mkdir -p "$dir/tmp" "$dir/logs"
export TMPDIR="$PWD/$dir/tmp"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

pids=()
names=()
for source in fuzz/*_fuzz.cpp; do
  name=$(basename "$source" .cpp)
  seeds=fuzz/seeds/${name%_fuzz}
  mkdir -p "$dir/corpus/$name" "$dir/artifacts/$name"
  "$dir/$name" "$dir/corpus/$name" "$seeds" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$dir/artifacts/$name/" "$@" \
    >"$dir/logs/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done

failed=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/logs/$name.log" | grep -o '[0-9]*$' || true)
    echo "fuzz $name: ok, ${runs:-?} inputs in ${seconds}s"
  else
    failed=1
    echo "fuzz $name: FAILED (output in $dir/logs/$name.log, input in $dir/artifacts/$name/)"
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$dir/logs/$name.log" | head -5 || true
  fi
done
rm -rf "$dir/tmp"
exit "$failed"
