// Reference tokens from vscode-textmate (on vscode-oniguruma), in the same
// form as our tmtokens tool prints them: one JSON array per input line, each
// token [startIndex, endIndex, "scope", …], the rule stack carried from line
// to line.
//
//   node reference-tokens.mjs NODE_MODULES PACK OUTDIR LANGUAGE=FILE...
//
// NODE_MODULES holds vscode-textmate and vscode-oniguruma (installed by
// scripts/testdata.sh); PACK is the grammar pack (scripts/grammars.sh), the
// same grammars our engine reads, with injections found by "injectTo". Each
// FILE's tokens go to OUTDIR/<file name>.tokens.
import fs from "fs";
import path from "path";
import { createRequire } from "module";

const [modules, pack, outDir, ...jobs] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(modules), "index.js"));
const textmate = require("vscode-textmate");
const oniguruma = require("vscode-oniguruma");

const wasm = fs.readFileSync(require.resolve("vscode-oniguruma/release/onig.wasm")).buffer;
await oniguruma.loadWASM(wasm);

const index = JSON.parse(fs.readFileSync(path.join(pack, "index.json"), "utf8"));
const byScope = new Map(index.map((e) => [e.scopeName, e]));
const byLanguage = new Map();
for (const e of index) {
  for (const n of [e.name, ...(e.aliases || [])]) {
    if (!byLanguage.has(n.toLowerCase())) byLanguage.set(n.toLowerCase(), e);
  }
}
const injections = new Map();
for (const e of index) {
  for (const target of e.injectTo || []) {
    if (!injections.has(target)) injections.set(target, []);
    injections.get(target).push(e.scopeName);
  }
}

const registry = new textmate.Registry({
  onigLib: Promise.resolve({
    createOnigScanner: (patterns) => new oniguruma.OnigScanner(patterns),
    createOnigString: (s) => new oniguruma.OnigString(s),
  }),
  loadGrammar: async (scopeName) => {
    const e = byScope.get(scopeName);
    if (!e) return null;
    const text = fs.readFileSync(path.join(pack, e.file), "utf8");
    return textmate.parseRawGrammar(text, path.join(pack, e.file));
  },
  getInjections: (scopeName) => injections.get(scopeName),
});

fs.mkdirSync(outDir, { recursive: true });
for (const job of jobs) {
  const eq = job.indexOf("=");
  const language = job.slice(0, eq);
  const file = job.slice(eq + 1);
  const entry = byLanguage.get(language.toLowerCase());
  if (!entry) throw new Error(`unknown language ${language}`);
  const grammar = await registry.loadGrammar(entry.scopeName);
  const text = fs.readFileSync(file, "utf8");
  const lines = text.split("\n");
  if (text.endsWith("\n")) lines.pop();
  if (text === "") lines.length = 0;
  let state = textmate.INITIAL;
  const out = [];
  for (const line of lines) {
    const r = grammar.tokenizeLine(line, state);
    state = r.ruleStack;
    out.push(JSON.stringify(r.tokens.map((t) => [t.startIndex, t.endIndex, ...t.scopes])));
  }
  fs.writeFileSync(path.join(outDir, path.basename(file) + ".tokens"), out.map((l) => l + "\n").join(""));
}
