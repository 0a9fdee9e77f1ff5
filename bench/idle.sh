#!/usr/bin/env bash
# Threads and resident memory of the real service while it holds many idle
# keep-alive connections and /events listeners: each connection sends one
# GET /health and keeps the connection open, each listener reads the head of
# GET /events and waits. Prints the service's threads and resident memory
# (/proc/<pid>/status) at rest, once all are open, and again after the
# connection threads' idle time (10 s) has passed, beside the targets of
# 2 × cores threads and 200 MB.
#
# Usage: bench/idle.sh [IDLE connections, default 20000] [LISTENERS, default 2000]
# Builds a Release build in build-release/. The limit of open files is raised
# for this script and what it starts only, as far as the hard limit allows
# (the service needs one descriptor for each connection and two for each
# listener). Run as root, the script moves into
# a network namespace of its own first, as bench/http.sh does.
set -euo pipefail
cd "$(dirname "$0")/.."
idle=${1:-20000}
listeners=${2:-2000}

if [ "$(id -u)" -eq 0 ] && [ -z "${TESSALY_BENCH_NETNS:-}" ] && command -v unshare >/dev/null; then
  exec unshare -n env TESSALY_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$PWD/bench/idle.sh" "$@"
fi
# The service holds a descriptor for each connection and two for each
# listener (its wake descriptor); the hard limit may allow fewer.
needed=$((idle + 2 * listeners + 1024))
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$needed" ]; then
  echo "bench/idle.sh: $needed open files needed, $(ulimit -Hn) allowed; try fewer connections" >&2
  exit 1
fi
ulimit -n "$needed"

build_log=$(mktemp)
if ! { cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release &&
  cmake --build build-release -j 4 --target tessaly tessaly_make_index; } >"$build_log" 2>&1; then
  cat "$build_log"
  exit 1
fi
rm -f "$build_log"

work=$(mktemp -d)
service_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home/documents"
build-release/tessaly_make_index 1000 "$work/home/documents"
HOME="$work/home" FIREWORKS_API_KEY=unused build-release/tessaly 2>"$work/service.log" &
service_pid=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null http://127.0.0.1:9900/health && break
  sleep 0.1
done

python3 - "$service_pid" "$idle" "$listeners" "$(nproc)" <<'EOF'
import socket, sys, time

pid, idle, listeners, cores = (int(a) for a in sys.argv[1:5])

def status():
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return int(fields["Threads"][0]), int(fields["VmRSS"][0]) / 1024

def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            raise SystemExit("the service closed a connection")
        data += piece
    return data

def show(label):
    threads, rss = status()
    print(f"{label:<48} {threads:>8} {rss:>10.1f}")

print(f"{'service (' + str(cores) + ' cores)':<48} {'threads':>8} {'RSS MB':>10}")
show("at rest")
conns = []
for _ in range(idle):
    c = socket.create_connection(("127.0.0.1", 9900))
    c.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
    read_head(c)
    conns.append(c)
for _ in range(listeners):
    c = socket.create_connection(("127.0.0.1", 9900))
    c.sendall(b"GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n")
    read_head(c)
    conns.append(c)
show(f"{idle} idle connections, {listeners} listeners")
time.sleep(11)
show("the same, 11 s later")
print(f"{'targets':<48} {2 * cores:>8} {200:>10}")
for c in conns:
    c.close()
EOF
