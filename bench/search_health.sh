#!/usr/bin/env bash
# /health while searches run, over a generated catalogue of 100,000
# documents: wrk (-t2 -c64, keep-alive, --latency) reads /health alone, then
# while 8 clients each send the costliest /find the limits let through (64
# excluded words of 62 bytes that no document holds, in a q of 4,096 bytes:
# each is looked for through the whole of every document), one after
# another; ROUNDS times over, alone and with the searches in turn. Prints,
# for each round, /health's rate and p99 latency alone and with the
# searches, the ratio of the rates, and the searches' median and longest
# times, beside the targets: /health with searches ≥ 0.9× alone, its p99
# under 50 ms, every search within 2 s.
#
# Usage: bench/search_health.sh [SECONDS per run, default 10] [ROUNDS, default 3] [DOCUMENTS, default 100000]
# Builds a Release build in build-release/ and installs wrk and curl when
# they are missing; as root it runs in a network namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/support/service.sh
bench_enter_netns "$PWD/bench/search_health.sh" "$@"
seconds=${1:-10}
rounds=${2:-3}
documents=${3:-100000}

bench_install wrk curl
bench_build tessaly tessaly_make_index
bench_start_service "$documents"

q=""
for i in $(seq 0 63); do
  word="-e$(printf "\\$(printf %o $((97 + i % 26)))")$(printf "\\$(printf %o $((97 + i / 26)))")q"
  while [ ${#word} -lt 63 ]; do word+=x; done
  q+="${q:+%20}$word"
done
search_url="http://127.0.0.1:9900/find?q=$q"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$search_url")" = 200 ] || {
  echo "the search is refused: $(curl -s "$search_url")" >&2
  exit 1
}

# "rate p99-in-ms" of one wrk run against /health.
health() {
  wrk -t2 -c64 -d"${seconds}s" --latency http://127.0.0.1:9900/health | awk '
    /^Requests\/sec:/ { rate = $2 }
    $1 == "99%" {
      v = $2
      if (v ~ /us$/) p = v / 1000; else if (v ~ /ms$/) p = v + 0; else if (v ~ /s$/) p = v * 1000
    }
    END { printf "%.0f %.2f\n", rate, p }'
}

# Runs `health` while 8 clients search; prints its figures, and writes the
# searches' times in seconds, one a line, to the file $1.
with_searches() {
  local stop=$bench_work/stop times=$1 pids=() i
  rm -f "$stop" "$times".*
  for i in $(seq 8); do
    while [ ! -e "$stop" ]; do
      curl -s -o /dev/null -w '%{time_total}\n' "$search_url" >>"$times.$i"
    done &
    pids+=($!)
  done
  sleep 1  # every client has a search running
  health
  touch "$stop"
  wait "${pids[@]}"
  cat "$times".* >"$times"
}

printf '%-6s %12s %12s %7s %10s %10s %9s %9s %9s\n' round "alone req/s" "with req/s" ratio \
  "p99 alone" "p99 with" searches "median s" "most s"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for round in $(seq "$rounds"); do
  read -r rate_alone p99_alone < <(health)
  with_searches "$bench_work/times" >"$bench_work/with"
  read -r rate_with p99_with <"$bench_work/with"
  count=$(wc -l <"$bench_work/times")
  median=$(sort -g "$bench_work/times" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  most=$(sort -g "$bench_work/times" | tail -1)
  printf '%-6s %12s %12s %7s %8sms %8sms %9s %9s %9s\n' "$round" "$rate_alone" "$rate_with" \
    "$(awk -v a="$rate_with" -v b="$rate_alone" 'BEGIN { printf "%.2f", a / b }')" \
    "$p99_alone" "$p99_with" "$count" "$median" "$most"
done
echo "targets: ratio ≥ 0.90, p99 with searches < 50 ms, every search ≤ 2 s"
echo "machine: $(nproc) CPUs; load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
