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
import http.server, json, os, random, socket, subprocess, sys, threading, time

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
    with open(f"/proc/{service.pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return int(fields["Threads"][0]), int(fields["VmRSS"][0]) / 1024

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
print(f"{'minute':>7} {'threads':>8} {'RSS MB':>8} {'uploaded':>9}")
while time.time() - start < duration:
    time.sleep(min(30, max(0, duration - (time.time() - start))))
    threads_now, rss = status()
    samples.append((time.time() - start, rss))
    print(f"{(time.time() - start) / 60:>7.1f} {threads_now:>8} {rss:>8.1f} {uploaded[0]:>9}", flush=True)
stop.set()
for w in wrks:
    w.wait()
for t in threads:
    t.join()
thirds = [max((r for s, r in samples if k * duration / 3 <= s <= (k + 1) * duration / 3 + 1), default=0)
          for k in range(3)]
print("largest RSS in each third: " + ", ".join(f"{r:.1f} MB" for r in thirds) +
      f"; target: under 64 MB, levelling off; {uploaded[0]} of {uploads} uploads archived")
service.terminate()
service.wait()
stand_in.shutdown()
EOF
