#!/usr/bin/env bash
# Starts the built program under Xvfb with fresh preferences and saves a
# screenshot of the screen.
#   scripts/screenshot.sh OUT.png [KEY=VALUE ...]
# KEY=VALUE pairs are written into the preferences first, as text values
# (the getters convert them), e.g. dark_mode=true app_language=de_DE.
set -euo pipefail
cd "$(dirname "$0")/.."
out="$1"; shift
app="${PARVELLO_APP:-build/dev/src/app/Parvello}"
home="$(mktemp -d)"
mkdir -p "$home/.config/Parvello"
{
  echo '{"format": "parvello-preferences", "version": 1, "values": {'
  first=1
  for kv in "$@"; do
    [[ $first -eq 1 ]] || echo ','
    first=0
    printf '"%s": {"string": "%s"}' "${kv%%=*}" "${kv#*=}"
  done
  echo '}}'
} > "$home/.config/Parvello/preferences.json"
HOME="$home" XDG_RUNTIME_DIR="$home" xvfb-run -a --server-args="-screen 0 1400x1000x24" \
  bash -c "\"$app\" & pid=\$!; sleep \${PARVELLO_SHOT_DELAY:-3}; import -window root \"$out\"; kill \$pid"
rm -rf "$home"
echo "saved $out"
