#!/usr/bin/env bash
# A long mixed load on the real service, with its resident memory and threads
# sampled as it goes: 600 uploads spread over the run (each analysed by a
# loopback stand-in that answers at once), wrk reading /health, /docs, /find,
# /status and single documents over keep-alive connections and /health with
# "Connection: close", and event stream listeners that come and go. Prints
# a line per sample, then the largest resident memory in each third of the
# run beside the target of 64 MB: memory that levels off grows little from
# the second third to the last.
#
# Each sample also splits the resident memory: the anonymous part (what the
# service allocated; the rest is the pages of its program and libraries)
# and, when gdb is installed, the allocator's own figures (malloc_stats(3),
# called through gdb, which stops the service for about a second): the
# bytes in use, which hold the documents, and what the allocator holds free
# in its arenas. Growth beyond what the documents explain is growth of the
# resident memory that the bytes in use do not follow. At the end, gdb calls
# malloc_trim(0) once and the resident memory is sampled again: what that
# gives back is what the arenas held free and touched.
#
# Usage: bench/soak.sh [MINUTES, default 15] [UPLOADS, default 600]
# Builds a Release build of the test service (the service with the analysis
# service's address on its command line) in build-release/ and installs wrk
# when it is missing. As root it runs in a network namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/support/service.sh
bench_enter_netns "$PWD/bench/soak.sh" "$@"
minutes=${1:-15}
uploads=${2:-600}

bench_install wrk
bench_build tessaly_test_service

bench_work=$(mktemp -d)  # removed at exit
work=$bench_work
mkdir -p "$work/home/documents"
cat >"$work/mixed.lua" <<'EOF'
local paths = {"/health", "/find?q=invoice", "/docs", "/status", "/find?q=total&sort=date", "/health"}
local i = 0
request = function()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end
EOF

python3 - "$PWD/build-release/tessaly_test_service" "$work" "$minutes" "$uploads" <<'EOF'
import http.server, json, os, random, shutil, socket, subprocess, sys, threading, time

binary, work, minutes, uploads = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
duration = minutes * 60
port = 9900

class StandIn(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        result = {"category": "invoices", "summary": "soak", "full_text": "invoice total %d" %
                  random.randrange(10**9), "is_expense": True, "amount": 12.5, "currency": "EUR",
                  "vendor": "Soak Ltd", "date": "2026-12-01"}
        body = json.dumps({"id": "soak", "object": "chat.completion", "choices": [
            {"index": 0, "message": {"role": "assistant", "content": json.dumps(result)},
             "finish_reason": "stop"}]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass

stand_in = http.server.ThreadingHTTPServer(("127.0.0.1", 0), StandIn)
threading.Thread(target=stand_in.serve_forever, daemon=True).start()
analysis = f"http://127.0.0.1:{stand_in.server_address[1]}/inference/v1/chat/completions"

env = {"HOME": work + "/home", "PATH": os.environ["PATH"], "TESSALY_ADDR": f"127.0.0.1:{port}"}
log = open(work + "/service.log", "w")
service = subprocess.Popen([binary, "--analysis-url", analysis], env=env, stdout=log, stderr=log)

def request(raw):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as c:
        c.sendall(raw)
        data = b""
        while True:
            piece = c.recv(65536)
            if not piece:
                return data
            data += piece

for _ in range(200):
    try:
        if b" 200 " in request(b"GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"):
            break
    except OSError:
        pass
    time.sleep(0.1)

def status():
    fields = {}
    for name in ("status", "smaps_rollup"):
        with open(f"/proc/{service.pid}/{name}") as f:
            for line in f:
                key, _, value = line.partition(":")
                fields[key] = value.split()
    return int(fields["Threads"][0]), int(fields["VmRSS"][0]) / 1024, int(fields["Anonymous"][0]) / 1024

have_gdb = shutil.which("gdb") is not None

def in_service(call):
    subprocess.run(["gdb", "-p", str(service.pid), "-batch", "-ex", call], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=120)

def heap():
    """The allocator's bytes in use and the bytes it holds from the system,
    in MB, or None without gdb."""
    if not have_gdb:
        return None
    in_service("call (void) malloc_stats()")
    with open(work + "/service.log", errors="replace") as f:
        text = f.read()
    total = text[text.rindex("Total (incl. mmap):"):].split("\n")
    figure = lambda name: int(next(l for l in total if l.startswith(name)).split("=")[1]) / 2**20
    return figure("in use bytes"), figure("system bytes")

stop = threading.Event()
uploaded = [0]

def upload_all():
    pause = duration * 0.8 / uploads
    for n in range(uploads):
        if stop.is_set():
            return
        pdf = b"%PDF-1.7\n% soak upload " + str(n).encode() + b" " + os.urandom(16).hex().encode() + \
            b"\n" + b"x" * random.randrange(2000, 200000) + b"\n%%EOF\n"
        boundary = b"soakboundary7MA4YWxkTrZu0gW"
        body = (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"file\"; filename=\"soak-" +
                str(n).encode() + b".pdf\"\r\nContent-Type: application/pdf\r\n\r\n" + pdf + b"\r\n--" +
                boundary + b"--\r\n")
        head = (b"POST /ingest HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: "
                b"multipart/form-data; boundary=" + boundary + b"\r\nContent-Length: " +
                str(len(body)).encode() + b"\r\n\r\n")
        try:
            if b" 200 " in request(head + body)[:20]:
                uploaded[0] += 1
        except OSError:
            pass
        time.sleep(pause)

def listeners():
    open_ = []
    while not stop.is_set():
        while len(open_) < 100:
            try:
                c = socket.create_connection(("127.0.0.1", port))
                c.sendall(b"GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n")
                open_.append(c)
            except OSError:
                break
        for c in open_[:20]:
            c.close()
        del open_[:20]
        stop.wait(5)
    for c in open_:
        c.close()

threads = [threading.Thread(target=upload_all), threading.Thread(target=listeners)]
for t in threads:
    t.start()
seconds = str(int(duration))
wrks = [subprocess.Popen(["wrk", "-t1", "-c64", "-d" + seconds + "s", "-s", work + "/mixed.lua",
                          f"http://127.0.0.1:{port}"], stdout=subprocess.DEVNULL),
        subprocess.Popen(["wrk", "-t1", "-c16", "-d" + seconds + "s", "-H", "Connection: close",
                          f"http://127.0.0.1:{port}/health"], stdout=subprocess.DEVNULL)]

samples = []
start = time.time()
print(f"{'minute':>7} {'threads':>8} {'RSS MB':>8} {'anon MB':>8} {'in use MB':>10} {'held free MB':>13} "
      f"{'uploaded':>9}")
while time.time() - start < duration:
    time.sleep(min(30, max(0, duration - (time.time() - start))))
    threads_now, rss, anon = status()
    figures = heap()
    samples.append((time.time() - start, rss, figures[0] if figures else None))
    used, free = (f"{figures[0]:.1f}", f"{figures[1] - figures[0]:.1f}") if figures else ("-", "-")
    print(f"{(time.time() - start) / 60:>7.1f} {threads_now:>8} {rss:>8.1f} {anon:>8.1f} {used:>10} {free:>13} "
          f"{uploaded[0]:>9}", flush=True)
stop.set()
for w in wrks:
    w.wait()
for t in threads:
    t.join()
thirds = [[x for x in samples if k * duration / 3 <= x[0] and (k == 2 or x[0] < (k + 1) * duration / 3)]
          for k in range(3)]
largest = [max(third, key=lambda x: x[1]) if third else (0, 0, None) for third in thirds]
print("largest RSS in each third: " + ", ".join(f"{x[1]:.1f} MB" for x in largest) +
      f"; target: under 64 MB, levelling off; {uploaded[0]} of {uploads} uploads archived")
if have_gdb and all(x[2] is not None for x in largest):
    beyond = [x[1] - x[2] for x in largest]
    print("beyond the bytes in use (the documents and the requests under way), at each third's largest: " +
          ", ".join(f"{b:.1f} MB" for b in beyond) +
          f"; from the second third to the last: {beyond[2] - beyond[1]:+.1f} MB")
    rss_before = status()[1]
    in_service("call (int) malloc_trim(0)")
    print(f"malloc_trim(0) at the end: {rss_before:.1f} MB resident before, {status()[1]:.1f} MB after")
service.terminate()
service.wait()
stand_in.shutdown()
EOF
