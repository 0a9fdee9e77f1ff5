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
source bench/support/service.sh
bench_enter_netns "$PWD/bench/idle.sh" "$@"
idle=${1:-20000}
listeners=${2:-2000}
# The service holds a descriptor for each connection and two for each
# listener (its wake descriptor); the hard limit may allow fewer.
needed=$((idle + 2 * listeners + 1024))
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$needed" ]; then
  echo "bench/idle.sh: $needed open files needed, $(ulimit -Hn) allowed; try fewer connections" >&2
  exit 1
fi
ulimit -n "$needed"

bench_build tessaly tessaly_make_index
bench_start_service 1000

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
