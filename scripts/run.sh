#!/usr/bin/env bash
# Installs what is missing, builds Parvello and starts it. Without a display
# it starts under a virtual X server (Xvfb) and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/grammars.sh
bash scripts/build.sh release parvello
app=build/release/src/app/Parvello

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && "${QT_QPA_PLATFORM:-}" != "offscreen" ]]; then
  # The first display number that no X server holds.
  num=99
  while [[ -e "/tmp/.X${num}-lock" ]]; do num=$((num + 1)); done
  echo "No display found: starting Parvello under Xvfb (virtual screen :${num}, 1600x1000)."
  echo "Take a look with: DISPLAY=:${num} import -window root shot.png (ImageMagick), or stop it with Ctrl+C."
  exec xvfb-run --server-num="${num}" --server-args="-screen 0 1600x1000x24 -ac" "$app" "$@"
fi
exec "$app" "$@"
