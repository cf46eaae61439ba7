#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite
# headless. Tests never touch the user's own preferences or notebooks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
if [[ -f scripts/testdata.sh ]]; then
  bash scripts/testdata.sh
fi
bash scripts/grammars.sh
bash scripts/build.sh dev
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
ctest --preset dev -j "$(nproc)"
