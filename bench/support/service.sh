# Shell lines shared by the benchmark scripts that start the real service:
# source it from a script in bench/ after `cd` to the project's root.
#
#   bench_enter_netns SCRIPT ARGS...  as root, runs SCRIPT again in a network
#                                     namespace of its own (port 9900 is then
#                                     the script's alone); returns otherwise
#   bench_install PACKAGE...          installs the Debian packages missing
#   bench_build TARGET...             builds TARGETs of a Release build in
#                                     build-release/, printing the log only
#                                     when the build fails
#   bench_start_service DOCUMENTS     makes $bench_work (a scratch folder,
#                                     removed at exit), writes a generated
#                                     catalogue of DOCUMENTS into its home,
#                                     starts the service on it and waits for
#                                     /health; $service_pid is its process
#   bench_stop_service                stops it

bench_enter_netns() {
  local script=$1
  shift
  if [ "$(id -u)" -eq 0 ] && [ -z "${TESSALY_BENCH_NETNS:-}" ] && command -v unshare >/dev/null; then
    exec unshare -n env TESSALY_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$script" "$@"
  fi
}

bench_install() {
  local missing=() package
  for package in "$@"; do
    case $package in
      golang-go) command -v go >/dev/null || missing+=("$package") ;;
      nginx) command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=("$package") ;;
      *) command -v "$package" >/dev/null || missing+=("$package") ;;
    esac
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get update -qq </dev/null
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" </dev/null
}

bench_build() {
  local log
  log=$(mktemp)
  if ! { cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTESSALY_TESTS=ON &&
    cmake --build build-release -j 4 --target "$@"; } >"$log" 2>&1; then
    cat "$log"
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
}

bench_work=""
service_pid=""
bench_cleanup() {
  bench_stop_service
  [ -n "$bench_work" ] && rm -rf "$bench_work"
  return 0
}
trap bench_cleanup EXIT

bench_start_service() {
  bench_work=$(mktemp -d)
  chmod 755 "$bench_work"
  mkdir -p "$bench_work/home/documents"
  build-release/tessaly_make_index "$1" "$bench_work/home/documents" >/dev/null
  HOME="$bench_work/home" FIREWORKS_API_KEY=unused build-release/tessaly 2>"$bench_work/service.log" &
  service_pid=$!
  local _
  for _ in $(seq 300); do
    curl -sf ${TESSALY_TOKEN:+-H "Authorization: Bearer $TESSALY_TOKEN"} -o /dev/null \
      http://127.0.0.1:9900/health && return 0
    sleep 0.1
  done
  echo "the service did not answer /health:" >&2
  cat "$bench_work/service.log" >&2
  exit 1
}

bench_stop_service() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
    service_pid=""
  fi
  return 0
}
