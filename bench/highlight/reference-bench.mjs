// Times vscode-textmate (on vscode-oniguruma) tokenizing files line by line
// with the rule stack carried over, after one warm-up pass:
//
//   node reference-bench.mjs NODE_MODULES PACK PASSES LANGUAGE=FILE...
//
// Prints one line per pass: the processor time (user + system, in
// milliseconds) that pass took over all files. Processor time rather than
// elapsed time, so that a busy machine does not skew the comparison.
import fs from "fs";
import path from "path";
import { createRequire } from "module";

const [modules, pack, passesText, ...jobs] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(modules), "index.js"));
const textmate = require("vscode-textmate");
const oniguruma = require("vscode-oniguruma");
await oniguruma.loadWASM(fs.readFileSync(require.resolve("vscode-oniguruma/release/onig.wasm")).buffer);

const index = JSON.parse(fs.readFileSync(path.join(pack, "index.json"), "utf8"));
const byScope = new Map(index.map((e) => [e.scopeName, e]));
const byLanguage = new Map();
for (const e of index)
  for (const n of [e.name, ...(e.aliases || [])]) if (!byLanguage.has(n)) byLanguage.set(n, e);
const injections = new Map();
for (const e of index)
  for (const t of e.injectTo || []) injections.set(t, [...(injections.get(t) || []), e.scopeName]);

const registry = new textmate.Registry({
  onigLib: Promise.resolve({
    createOnigScanner: (p) => new oniguruma.OnigScanner(p),
    createOnigString: (s) => new oniguruma.OnigString(s),
  }),
  loadGrammar: async (scope) => {
    const e = byScope.get(scope);
    return e ? textmate.parseRawGrammar(fs.readFileSync(path.join(pack, e.file), "utf8"), e.file) : null;
  },
  getInjections: (scope) => injections.get(scope),
});

const work = [];
for (const job of jobs) {
  const [language, file] = job.split("=");
  const grammar = await registry.loadGrammar(byLanguage.get(language).scopeName);
  work.push({ grammar, lines: fs.readFileSync(file, "utf8").split("\n") });
}
function pass() {
  for (const { grammar, lines } of work) {
    let state = textmate.INITIAL;
    for (const line of lines) state = grammar.tokenizeLine(line, state).ruleStack;
  }
}
pass();
for (let i = 0; i < Number(passesText); ++i) {
  const t0 = process.cpuUsage();
  pass();
  const d = process.cpuUsage(t0);
  console.log(((d.user + d.system) / 1000).toFixed(3));
}
