#!/usr/bin/env bash
# Installs what building and running the service needs when it is missing,
# builds the service alone (no tests, no benchmarks), and starts it in the
# foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh service
scripts/build.sh build -DTESSALY_TESTS=OFF -DTESSALY_BENCHMARKS=OFF
exec build/tessaly
