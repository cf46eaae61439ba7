// Reference figures from MathJax 3 for the formula corpus: reads one TeX
// formula per line from the file named first and prints one JSON line per
// formula, {"ok":true,"width":…,"height":…,"depth":…} in em of the font
// size, or {"ok":false,"error":"…"}. Display style; the TeX packages are the
// ones our typesetter implements (no package that renders unknown macros or
// lets a formula define new ones).
//   node mathjax_ref.js FILE            figures
//   node mathjax_ref.js FILE --time N   typeset the file N times, print the
//                                        formulas per second (benchmark)
//   node mathjax_ref.js FILE --svg DIR --px N
//                                        also write DIR/K.svg, sized in pixels
//                                        at N px per em (pictures to compare)
// The module folder comes from NODE_PATH (scripts/testdata.sh installs it).
'use strict';
const fs = require('fs');
const {mathjax} = require('mathjax-full/js/mathjax.js');
const {TeX} = require('mathjax-full/js/input/tex.js');
const {SVG} = require('mathjax-full/js/output/svg.js');
const {liteAdaptor} = require('mathjax-full/js/adaptors/liteAdaptor.js');
const {RegisterHTMLHandler} = require('mathjax-full/js/handlers/html.js');
require('mathjax-full/js/input/tex/base/BaseConfiguration.js');
require('mathjax-full/js/input/tex/ams/AmsConfiguration.js');
require('mathjax-full/js/input/tex/boldsymbol/BoldsymbolConfiguration.js');
require('mathjax-full/js/input/tex/braket/BraketConfiguration.js');
require('mathjax-full/js/input/tex/cancel/CancelConfiguration.js');
require('mathjax-full/js/input/tex/cases/CasesConfiguration.js');
require('mathjax-full/js/input/tex/color/ColorConfiguration.js');
require('mathjax-full/js/input/tex/mathtools/MathtoolsConfiguration.js');
require('mathjax-full/js/input/tex/physics/PhysicsConfiguration.js');

const args = process.argv.slice(2);
const lines = fs.readFileSync(args[0], 'utf8').split('\n');
if (lines.length && lines[lines.length - 1] === '') lines.pop();
const timeIndex = args.indexOf('--time');
const pxPerEm = args.indexOf('--px') >= 0 ? parseFloat(args[args.indexOf('--px') + 1]) : 0;

const adaptor = liteAdaptor();
RegisterHTMLHandler(adaptor);
const tex = new TeX({
  packages: ['base', 'ams', 'boldsymbol', 'braket', 'cancel', 'cases', 'color', 'mathtools', 'physics'],
  formatError: (jax, err) => { throw err; },
});
const svg = new SVG({fontCache: 'none'});
const html = mathjax.document('', {InputJax: tex, OutputJax: svg});
// The SVG output states sizes in ex of its font: x-height 0.442 em.
const exInEm = svg.font.params.x_height;

function typeset(source) {
  try {
    const node = html.convert(source, {display: true, em: 16, ex: 16 * exInEm, containerWidth: 80 * 16});
    const svgNode = adaptor.firstChild(node);
    const ex = (s) => parseFloat(s) * exInEm;
    const width = ex(adaptor.getAttribute(svgNode, 'width'));
    const total = ex(adaptor.getAttribute(svgNode, 'height'));
    const style = adaptor.getAttribute(svgNode, 'style') || '';
    const m = /vertical-align:\s*(-?[\d.]+)ex/.exec(style);
    const depth = m ? -ex(m[1]) : 0;
    if (pxPerEm) {
      adaptor.setAttribute(svgNode, 'width', (width * pxPerEm).toFixed(2) + 'px');
      adaptor.setAttribute(svgNode, 'height', (total * pxPerEm).toFixed(2) + 'px');
    }
    return {ok: true, width, height: total - depth, depth, svg: adaptor.outerHTML(svgNode)};
  } catch (e) {
    return {ok: false, error: String(e && e.message || e)};
  }
}

if (timeIndex >= 0) {
  const rounds = parseInt(args[timeIndex + 1] || '1', 10);
  const start = process.hrtime.bigint();
  let n = 0;
  for (let r = 0; r < rounds; ++r)
    for (const line of lines) { typeset(line); ++n; }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(JSON.stringify({formulas: n, seconds, perSecond: n / seconds}));
} else {
  const svgDir = args.indexOf('--svg') >= 0 ? args[args.indexOf('--svg') + 1] : null;
  lines.forEach((line, i) => {
    const r = typeset(line);
    if (svgDir && r.ok) fs.writeFileSync(`${svgDir}/${i + 1}.svg`, r.svg);
    delete r.svg;
    console.log(JSON.stringify(r));
  });
}
