#!/usr/bin/env bash
# Installs the TextMate grammars the code highlighter reads (npm package
# tm-grammars, pinned) and packs the ones whose licence lets us ship them into
# build/grammars/pack: one minified JSON file per grammar plus index.json
# (name, aliases, scope name, injection targets, file). The build compiles the
# pack into the program's resources. Idempotent: returns at once when the
# pinned version is packed already. Override the folder with
# PARVELLO_GRAMMARS_DIR.
#
# Licence rule: a grammar ships when the package names a permissive licence
# (MIT, Apache-2.0, BSD, ISC), or when it names none and the grammar comes from
# the TextMate organisation's own bundles, which are published under TextMate's
# permissive bundle licence ("Permission to copy, use, modify, sell and
# distribute this software is granted"); that is the case for yaml and toml.
# Copyleft (GPL, MPL), unstated ("NOASSERTION") and unknown licences stay out;
# pack/left-out.txt lists them with the reason (the README repeats the list).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dir="${PARVELLO_GRAMMARS_DIR:-$here/../build/grammars}"
version="1.32.22"
want="tm-grammars@${version} pack-rule-2"
stamp="$dir/.installed"

if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" && -f "$dir/pack/index.json" ]]; then
  exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
  echo "grammars.sh: npm is needed to install the highlighting grammars" >&2
  exit 1
fi

mkdir -p "$dir"
cd "$dir"
[[ -f package.json ]] || echo '{ "name": "parvello-grammars", "private": true }' > package.json
npm install --no-audit --no-fund --silent "tm-grammars@${version}"
rm -rf pack
mkdir pack
node --input-type=module -e '
import fs from "fs";
import { grammars, injections } from "tm-grammars";
const permissive = new Set(["MIT", "Apache-2.0", "BSD-2-Clause", "BSD-3-Clause", "ISC"]);
const index = [];
const leftOut = [];
for (const g of [...grammars, ...injections]) {
  const source = (g.source || "").split("/blob/")[0];
  let ok = permissive.has(g.license || "");
  if (!g.license && source.startsWith("https://github.com/textmate/"))
    ok = true;
  if (!ok) {
    leftOut.push(`${g.name}\t${g.license || "no licence stated"}\t${source}`);
    continue;
  }
  const raw = JSON.parse(fs.readFileSync(`node_modules/tm-grammars/grammars/${g.name}.json`, "utf8"));
  // Our JSON reader forgets key order; the order of injections decides ties.
  if (raw.injections)
    raw["$injectionOrder"] = Object.keys(raw.injections);
  fs.writeFileSync(`pack/${g.name}.json`, JSON.stringify(raw));
  const entry = { name: g.name, scopeName: g.scopeName, file: `${g.name}.json` };
  if (g.displayName) entry.displayName = g.displayName;
  if (g.aliases && g.aliases.length) entry.aliases = g.aliases;
  if (g.injectTo && g.injectTo.length) entry.injectTo = g.injectTo;
  index.push(entry);
}
fs.writeFileSync("pack/index.json", JSON.stringify(index, null, 1));
fs.writeFileSync("pack/left-out.txt", leftOut.join("\n") + "\n");
console.log(`grammars.sh: packed ${index.length} grammars, left out ${leftOut.length}`);
'
echo "$want" > "$stamp"
