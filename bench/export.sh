#!/usr/bin/env bash
# Resident memory of the real service while it sends GET /export.zip of a
# large archive: GIB gibibytes in stored copies of 1 GiB each (sparse files,
# which cost no disk), read, summed and sent through the connection as the
# export streams them. Prints the service's resident memory at rest and its
# peak during the export (VmHWM, reset before), beside the target of 50 MB
# more than at rest, and checks with unzip that the archive is whole
# (its listing and every entry's CRC; the archive is kept on disk for that
# while it is checked, GIB gibibytes).
#
# Usage: bench/export.sh [build folder, default build] [GIB, default 10]
# Run as root, the script moves into a network namespace of its own first,
# as bench/http.sh does.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
gib=${2:-10}

if [ "$(id -u)" -eq 0 ] && [ -z "${TESSALY_BENCH_NETNS:-}" ] && command -v unshare >/dev/null; then
  exec unshare -n env TESSALY_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$PWD/bench/export.sh" "$@"
fi

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
root=$work/documents
mkdir -p "$root/store" "$root/index" "$root/inbox"
index="["
for i in $(seq 1 "$gib"); do
  id=$(printf 'e%011d' "$i")
  truncate -s 1G "$root/store/$id.pdf"
  [ "$i" -gt 1 ] && index+=","
  index+="{\"id\":\"$id\",\"hash\":\"$id$(printf '0%.0s' $(seq 1 52))\",\"filename\":\"big-$i.pdf\","
  index+="\"category\":\"scan\",\"summary\":\"A large scan\",\"full_text\":\"\",\"pdf_path\":\"$root/store/$id.pdf\","
  index+="\"record_path\":\"$root/records/scan/$id.md\",\"processed_at\":\"2025-03-04T17:05:09Z\",\"is_expense\":false}"
done
echo "$index]" >"$root/index/master.json"

HOME=$work TESSALY_ANALYSIS=builtin TESSALY_ADDR=127.0.0.1:9900 "$build/tessaly" 2>"$work/log" &
pid=$!
for _ in $(seq 1 100); do
  curl -sf http://127.0.0.1:9900/health >/dev/null && break
  sleep 0.1
done
rss() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$pid/status"; }
rest=$(rss VmRSS)
echo 5 >"/proc/$pid/clear_refs"  # resets VmHWM to the present resident set
start=$(date +%s.%N)
curl -sf -o "$work/export.zip" http://127.0.0.1:9900/export.zip
end=$(date +%s.%N)
peak=$(rss VmHWM)
size=$(stat -c %s "$work/export.zip")
echo "export of $gib GiB: $size bytes in $(echo "$end - $start" | bc) s"
echo "resident at rest: $((rest / 1024)) MB; peak during the export: $((peak / 1024)) MB;" \
  "the export's own: $(((peak - rest) / 1024)) MB (target: at most 50 MB)"
unzip -Z1 "$work/export.zip" | tail -n 3
unzip -tq "$work/export.zip"
