#!/usr/bin/env bash
# Installs what building and running the service needs when it is missing,
# builds the service alone (no tests, no benchmarks), and starts it in the
# foreground. With no analysis set up (FIREWORKS_API_KEY, TESSALY_MODEL_URL
# and TESSALY_ANALYSIS all unset or empty) it starts the built-in analysis,
# so that the first paper dropped is archived without an account.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh service
scripts/build.sh build -DTESSALY_TESTS=OFF -DTESSALY_BENCHMARKS=OFF
if [ -z "${FIREWORKS_API_KEY:-}" ] && [ -z "${TESSALY_MODEL_URL:-}" ] &&
  [ -z "${TESSALY_ANALYSIS:-}" ]; then
  echo "No analysis set up (FIREWORKS_API_KEY, TESSALY_MODEL_URL or TESSALY_ANALYSIS): papers are read by the built-in analysis, on this machine"
  export TESSALY_ANALYSIS=builtin
fi
exec build/tessaly
