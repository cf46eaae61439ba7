#!/usr/bin/env bash
# Rewrites every golden/*.html from its .md with the mdhtml tool (GitHub
# extensions and math on, as the golden test parses). Usage:
#   tests/markdown/golden/refresh.sh [build-dir]   (default: build/dev)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../../../build/dev}"
tool="$build/tools/mdhtml/mdhtml"
[[ -x "$tool" ]] || { echo "refresh.sh: build mdhtml first ($tool)" >&2; exit 1; }
for md in "$here"/*.md; do
  "$tool" --math < "$md" > "${md%.md}.html"
done
