#!/usr/bin/env bash
# Installs the Debian packages Tessaly needs, when they are missing.
#   scripts/setup.sh service   what building and running the service needs
#   scripts/setup.sh           that, and what the tests, the fuzz targets and the benchmarks need,
#                              with the browser tests' npm packages (tests/browser/node_modules,
#                              from its package-lock.json)
# Non-interactive; uses sudo when not run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
scope=${1:-all}
case "$scope" in
  service | all) ;;
  *) echo "usage: scripts/setup.sh [service]" >&2; exit 2 ;;
esac

service_packages=(
  build-essential cmake pkg-config
  libboost1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libssl-dev libicu-dev
  libvips-dev libpoppler-cpp-dev libarchive-dev
  libtesseract-dev tesseract-ocr-eng tesseract-ocr-deu tesseract-ocr-fra tesseract-ocr-osd
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev libcairo2-dev
  curl chromium iproute2 strace ccache unzip
  clang-format
  clang-16 libclang-rt-16-dev llvm-16 libomp-16-dev
)

packages=("${service_packages[@]}")
if [ "$scope" = all ]; then
  packages+=("${test_packages[@]}")
  # Node.js and npm from Debian, unless a Node.js with npm is already there
  # (another packaging of Node.js conflicts with Debian's npm).
  command -v npm >/dev/null || packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq </dev/null
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

[ "$scope" = all ] || exit 0
# playwright-core drives the Debian chromium; it downloads no browser.
# node_modules/.installed-lock is the lock file it was installed from. The
# packages come from npm's cache when it has them (the lock file pins their
# hashes), so that a machine without a network does not wait on the registry.
if ! cmp -s tests/browser/package-lock.json tests/browser/node_modules/.installed-lock; then
  (cd tests/browser && npm ci --prefer-offline --no-audit --no-fund --loglevel=error </dev/null &&
    cp package-lock.json node_modules/.installed-lock)
fi
