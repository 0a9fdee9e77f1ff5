#!/usr/bin/env bash
# HTTP figures of the real service beside references serving the same bytes,
# all measured with wrk in this run (-t2 -c64 unless a row says otherwise):
#   - GET /docs of a generated catalogue of 1,000 documents, against Go's
#     net/http (bench/tools/http_reference.go) serving the same body from
#     memory, and nginx (one worker) serving it as a static file;
#   - GET /health over keep-alive connections, against the same two, with
#     2 threads and 64 connections and with 4 threads and 256;
#   - a new connection per request (Connection: close) for /health, against
#     nginx with one worker, and Go.
# Each work runs against the three in turn, ROUNDS times over; prints the
# median rate of each, the median of the rounds' ratios to each reference,
# and each round's ratios.
#
# Usage: bench/http.sh [SECONDS per run, default 5] [ROUNDS, default 3]
# Builds a Release build in build-release/, the Go reference into it, and
# installs nginx, wrk and golang-go (Debian packages) when they are missing.
# The service listens on port 9900: run as root, the script moves into a
# network namespace of its own first, so that nothing else on the machine
# meets that port.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/support/service.sh
bench_enter_netns "$PWD/bench/http.sh" "$@"
seconds=${1:-5}
rounds=${2:-3}

bench_install nginx wrk curl golang-go
nginx=$(command -v nginx || echo /usr/sbin/nginx)
bench_build tessaly tessaly_make_index
# Standard library only: nothing is fetched.
GOCACHE="$PWD/build-release/go-cache" GO111MODULE=off \
  go build -o build-release/http_reference bench/tools/http_reference.go

# The service over a generated catalogue of 1,000 documents.
bench_start_service 1000
work=$bench_work
go_pid=""
cleanup() {
  [ -n "$go_pid" ] && kill "$go_pid" 2>/dev/null && { wait "$go_pid" 2>/dev/null || true; }
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null
  bench_cleanup
}
trap cleanup EXIT
auth=()
[ -n "${TESSALY_TOKEN:-}" ] && auth=(-H "Authorization: Bearer $TESSALY_TOKEN")

# nginx, one worker, serving the service's own bodies as static files.
mkdir -p "$work/www"
curl -sf "${auth[@]}" -o "$work/www/docs" http://127.0.0.1:9900/docs
curl -sf "${auth[@]}" -o "$work/www/health" http://127.0.0.1:9900/health
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/json;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:9901;
    root $work/www;
  }
}
EOF
"$nginx" -c "$work/nginx.conf" -p "$work"
for _ in $(seq 50); do
  curl -sf -o /dev/null http://127.0.0.1:9901/health && break
  sleep 0.1
done

# Go's net/http with the same bytes.
build-release/http_reference 127.0.0.1:9902 "$work/www" 2>"$work/go.log" &
go_pid=$!
for _ in $(seq 50); do
  curl -sf -o /dev/null http://127.0.0.1:9902/health && break
  sleep 0.1
done

# Requests per second of one wrk run; $threads and $connections as the row sets them.
rate() {
  wrk -t"$threads" -c"$connections" -d"${seconds}s" "$@" | awk '/^Requests\/sec:/ { print $2 }'
}
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

service=http://127.0.0.1:9900 nginx=http://127.0.0.1:9901 go=http://127.0.0.1:9902
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
docs_bytes=$(stat -c %s "$work/www/docs")

# One row: the service, Go and nginx in turn, $rounds times over, so that
# a change in the machine's load falls on all three alike; medians of the
# rates and of each round's ratios, then the ratios of every round.
row() {
  local name=$1 path=$2 threads=$3 connections=$4
  shift 4
  local s g n rs=() rg=() rn=() qg=() qn=()
  for _ in $(seq "$rounds"); do
    s=$(rate "${auth[@]}" "$@" "$service$path")
    g=$(rate "$@" "$go$path")
    n=$(rate "$@" "$nginx$path")
    rs+=("$s") rg+=("$g") rn+=("$n") qg+=("$(ratio "$s" "$g")") qn+=("$(ratio "$s" "$n")")
  done
  printf '%-44s %10s %10s %10s %8s %8s   %s | %s\n' "$name" "$(median "${rs[@]}")" \
    "$(median "${rg[@]}")" "$(median "${rn[@]}")" "$(median "${qg[@]}")" "$(median "${qn[@]}")" \
    "${qg[*]}" "${qn[*]}"
}

printf '%-44s %10s %10s %10s %8s %8s   %s\n' "req/s (wrk, ${seconds} s, ${rounds} rounds)" \
  tessaly Go nginx "÷ Go" "÷ nginx" "each round: ÷ Go | ÷ nginx"
row "GET /docs, 1,000 documents ($((docs_bytes / 1000)) kB)" /docs 2 64
row "GET /health, keep-alive" /health 2 64
row "GET /health, keep-alive, -t4 -c256" /health 4 256
row "GET /health, Connection: close" /health 2 64 -H "Connection: close"
echo "machine: $(nproc) CPUs, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo);" \
  "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
