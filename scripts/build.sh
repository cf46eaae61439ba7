#!/usr/bin/env bash
# Configures and builds one preset (default: dev) into build/<preset>.
# An optional second argument builds only that target.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"
cmake --preset "$preset" >/dev/null
if [[ -n "${2:-}" ]]; then
  cmake --build --preset "$preset" -j "$(nproc)" --target "$2"
else
  cmake --build --preset "$preset" -j "$(nproc)"
fi
