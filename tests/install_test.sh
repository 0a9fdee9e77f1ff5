#!/usr/bin/env bash
# `cmake --install` into a temporary prefix: the binary, and a systemd user
# unit that starts that binary, restarts it on failure and reads the key from
# the user's environment file. Where systemd-analyze exists, the unit must
# pass `systemd-analyze verify` without a single complaint.
#
#   tests/install_test.sh BUILD_DIR UNIT_DIR   (UNIT_DIR relative to the prefix)
set -euo pipefail
build=$1
unitDir=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/tessaly" ] || { echo "no executable $prefix/bin/tessaly"; exit 1; }
unit="$prefix/$unitDir/tessaly.service"
[ -f "$unit" ] || { echo "no unit $unit"; exit 1; }
for line in "ExecStart=$prefix/bin/tessaly" "Restart=on-failure" \
            "EnvironmentFile=%h/.config/tessaly/env" "StandardError=journal" "WantedBy=default.target"; do
  grep -qxF "$line" "$unit" || { echo "missing in $unit: $line"; cat "$unit"; exit 1; }
done

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not found: the unit was not verified"
  exit 0
fi
complaints=$(systemd-analyze verify "$unit" 2>&1) || { echo "$complaints"; exit 1; }
if [ -n "$complaints" ]; then
  echo "systemd-analyze verify $unit:"
  echo "$complaints"
  exit 1
fi
