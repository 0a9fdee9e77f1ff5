#!/usr/bin/env bash
# Threads and resident memory of the real service while it holds many idle
# keep-alive connections and /events listeners: each connection sends one
# GET /health and keeps the connection open, each listener reads the head of
# GET /events and waits. Prints the service's threads and resident memory
# (/proc/<pid>/status) at rest, once the connections are open, once the
# listeners are open too, and again after the connection threads' idle time
# (10 s) has passed, beside the targets of 2 × cores threads and 200 MB.
#
# Usage: bench/idle.sh [IDLE connections, default 20000] [LISTENERS, default 2000]
# Builds a Release build in build-release/. The service needs a descriptor
# for each connection and two for each listener (its wake descriptor), and a
# few of its own: the limit of open files is raised for this script and what
# it starts, as far as the hard limit allows, and when that is too few the
# script opens as many connections as fit, says so, and projects the figures
# to the sizes asked for from what each connection and listener cost in the
# run. Run as root, the script moves into a network namespace of its own
# first, as bench/http.sh does.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/support/service.sh
bench_enter_netns "$PWD/bench/idle.sh" "$@"
wanted_idle=${1:-20000}
listeners=${2:-2000}
own=256  # the service's own descriptors: files, epoll instances, the catalogue
needed=$((wanted_idle + 2 * listeners + own))
idle=$wanted_idle
limit=$(ulimit -Hn)
if [ "$limit" != unlimited ] && [ "$limit" -lt "$needed" ]; then
  idle=$((limit - 2 * listeners - own))
  if [ "$idle" -lt 1 ]; then
    echo "bench/idle.sh: $needed open files needed, $limit allowed; try fewer listeners" >&2
    exit 1
  fi
  echo "The hard limit of $limit open files fits $idle idle connections beside $listeners listeners" \
    "($needed descriptors needed for $wanted_idle): measuring $idle, projecting $wanted_idle."
  needed=$limit
fi
ulimit -n "$needed"

bench_build tessaly tessaly_make_index
bench_start_service 1000

python3 - "$service_pid" "$idle" "$listeners" "$(nproc)" "$wanted_idle" <<'EOF'
import socket, sys, time

pid, idle, listeners, cores, wanted_idle = (int(a) for a in sys.argv[1:6])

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
    print(f"{label:<52} {threads:>8} {rss:>10.1f}", flush=True)
    return threads, rss

def open_all(count, head):
    for _ in range(count):
        c = socket.create_connection(("127.0.0.1", 9900))
        c.sendall(head)
        read_head(c)
        conns.append(c)

print(f"{'service (' + str(cores) + ' cores)':<52} {'threads':>8} {'RSS MB':>10}")
conns = []
_, rest = show("at rest, 1000 documents")
open_all(idle, b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
_, with_idle = show(f"{idle} idle connections")
open_all(listeners, b"GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n")
most, with_all = show(f"{idle} idle connections, {listeners} listeners")
time.sleep(11)
later, settled = show("the same, 11 s later")
per_idle = (with_idle - rest) / max(1, idle)
per_listener = (with_all - with_idle) / max(1, listeners)
print(f"each idle connection: {per_idle * 1024:.2f} kB; each listener: {per_listener * 1024:.2f} kB "
      f"(resident memory, not the kernel's socket buffers)")
if wanted_idle != idle:
    projected = rest + wanted_idle * per_idle + listeners * per_listener
    print(f"{'projected: ' + str(wanted_idle) + ' idle, ' + str(listeners) + ' listeners':<52} "
          f"{max(most, later):>8} {projected:>10.1f}")
print(f"{'targets':<52} {2 * cores:>8} {200:>10}")
for c in conns:
    c.close()
EOF
