#!/usr/bin/env bash
# Pictures to compare our formulas with MathJax's: for each line of FILE,
# OUT/ours/N.png (texrender) and OUT/mathjax/N.png (MathJax's SVG through
# rsvg-convert), both at PX pixels per em.
#   tests/math/compare.sh FILE OUT [PX]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$here/../.."
file="$1"; out="$2"; px="${3:-32}"
modules="${PARVELLO_TESTDATA_DIR:-$root/build/testdata}/node_modules"
mkdir -p "$out/ours" "$out/mathjax"
QT_QPA_PLATFORM=offscreen "$root/build/dev/tools/texrender/texrender" --size "$px" --png "$out/ours" < "$file" > "$out/ours.jsonl"
NODE_PATH="$modules" node "$here/mathjax_ref.js" "$file" --svg "$out/mathjax" --px "$px" > "$out/mathjax.jsonl"
for svg in "$out"/mathjax/*.svg; do
  rsvg-convert "$svg" -o "${svg%.svg}.png"
done
