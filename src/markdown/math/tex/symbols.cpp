// Symbol tables. Code points are those of Unicode's mathematical blocks as
// an OpenType math font maps them; classes follow plain TeX and amssymb.
#include "symbols.h"

#include <algorithm>
#include <unordered_map>

namespace Math {
namespace {

using C = AtomClass;

// One row of the symbol table: a control word with the code point it draws and the atom class it
// carries when it appears as an atom.
struct Entry
{
    // The control word without its backslash. It is a string literal, so the string_view keys that
    // symbolMap builds from it stay valid for the whole run.
    const char *name;
    // The code point looked up in the math font. Distinct names may share one; for example "le"
    // and "leq" both give 0x2264, and only the name differs.
    char32_t cp;
    // The class handed back by findSymbol. One code point can carry different classes under
    // different names, as "vert" (Ord), "lvert" (Open) and "rvert" (Close) all draw 0x7C.
    AtomClass cls;
};

// Row order does not matter for lookup, since symbolMap loads every row into a hash map. Names
// must be unique, because emplace keeps only the first row for a name and silently drops any later
// row with the same name. Single-character names such as "{", "|" or "#" are control symbols typed
// after a backslash.
const Entry kSymbols[] = {
    // Greek: lower case italic, upper case upright
    {"alpha", 0x1D6FC, C::Ord}, {"beta", 0x1D6FD, C::Ord}, {"gamma", 0x1D6FE, C::Ord},
    {"delta", 0x1D6FF, C::Ord}, {"epsilon", 0x1D716, C::Ord}, {"varepsilon", 0x1D700, C::Ord},
    {"zeta", 0x1D701, C::Ord}, {"eta", 0x1D702, C::Ord}, {"theta", 0x1D703, C::Ord},
    {"vartheta", 0x1D717, C::Ord}, {"iota", 0x1D704, C::Ord}, {"kappa", 0x1D705, C::Ord},
    {"varkappa", 0x1D718, C::Ord}, {"lambda", 0x1D706, C::Ord}, {"mu", 0x1D707, C::Ord},
    {"nu", 0x1D708, C::Ord}, {"xi", 0x1D709, C::Ord}, {"omicron", 0x1D70A, C::Ord},
    {"pi", 0x1D70B, C::Ord}, {"varpi", 0x1D71B, C::Ord}, {"rho", 0x1D70C, C::Ord},
    {"varrho", 0x1D71A, C::Ord}, {"sigma", 0x1D70E, C::Ord}, {"varsigma", 0x1D70D, C::Ord},
    {"tau", 0x1D70F, C::Ord}, {"upsilon", 0x1D710, C::Ord}, {"phi", 0x1D719, C::Ord},
    {"varphi", 0x1D711, C::Ord}, {"chi", 0x1D712, C::Ord}, {"psi", 0x1D713, C::Ord},
    {"omega", 0x1D714, C::Ord}, {"digamma", 0x3DD, C::Ord},
    {"Gamma", 0x393, C::Ord}, {"Delta", 0x394, C::Ord}, {"Theta", 0x398, C::Ord},
    {"Lambda", 0x39B, C::Ord}, {"Xi", 0x39E, C::Ord}, {"Pi", 0x3A0, C::Ord},
    {"Sigma", 0x3A3, C::Ord}, {"Upsilon", 0x3A5, C::Ord}, {"Phi", 0x3A6, C::Ord},
    {"Psi", 0x3A8, C::Ord}, {"Omega", 0x3A9, C::Ord},
    {"varGamma", 0x1D6E4, C::Ord}, {"varDelta", 0x1D6E5, C::Ord}, {"varTheta", 0x1D6E9, C::Ord},
    {"varLambda", 0x1D6EC, C::Ord}, {"varXi", 0x1D6EF, C::Ord}, {"varPi", 0x1D6F1, C::Ord},
    {"varSigma", 0x1D6F4, C::Ord}, {"varUpsilon", 0x1D6F6, C::Ord}, {"varPhi", 0x1D6F7, C::Ord},
    {"varPsi", 0x1D6F9, C::Ord}, {"varOmega", 0x1D6FA, C::Ord},
    // Hebrew and letter-like
    {"aleph", 0x2135, C::Ord}, {"beth", 0x2136, C::Ord}, {"gimel", 0x2137, C::Ord}, {"daleth", 0x2138, C::Ord},
    {"hbar", 0x210F, C::Ord}, {"hslash", 0x210F, C::Ord}, {"ell", 0x2113, C::Ord}, {"wp", 0x2118, C::Ord},
    {"Re", 0x211C, C::Ord}, {"Im", 0x2111, C::Ord}, {"partial", 0x1D715, C::Ord}, {"infty", 0x221E, C::Ord},
    {"nabla", 0x2207, C::Ord}, {"forall", 0x2200, C::Ord}, {"exists", 0x2203, C::Ord}, {"nexists", 0x2204, C::Ord},
    {"emptyset", 0x2205, C::Ord}, {"varnothing", 0x2300, C::Ord}, {"imath", 0x1D6A4, C::Ord}, {"jmath", 0x1D6A5, C::Ord},
    {"Bbbk", 0x1D55C, C::Ord}, {"complement", 0x2201, C::Ord}, {"eth", 0xF0, C::Ord}, {"mho", 0x2127, C::Ord},
    {"Finv", 0x2132, C::Ord}, {"Game", 0x2141, C::Ord},
    // Miscellaneous ords
    {"prime", 0x2032, C::Ord}, {"backprime", 0x2035, C::Ord}, {"angle", 0x2220, C::Ord},
    {"measuredangle", 0x2221, C::Ord}, {"sphericalangle", 0x2222, C::Ord}, {"triangle", 0x25B3, C::Ord},
    {"triangledown", 0x25BD, C::Ord}, {"vartriangle", 0x25B3, C::Rel}, {"blacktriangle", 0x25B2, C::Ord},
    {"blacktriangledown", 0x25BC, C::Ord}, {"square", 0x25A1, C::Ord}, {"Box", 0x25A1, C::Ord},
    {"blacksquare", 0x25A0, C::Ord}, {"lozenge", 0x25CA, C::Ord}, {"blacklozenge", 0x29EB, C::Ord},
    {"bigstar", 0x2605, C::Ord}, {"clubsuit", 0x2663, C::Ord}, {"diamondsuit", 0x2662, C::Ord},
    {"heartsuit", 0x2661, C::Ord}, {"spadesuit", 0x2660, C::Ord}, {"flat", 0x266D, C::Ord},
    {"natural", 0x266E, C::Ord}, {"sharp", 0x266F, C::Ord}, {"neg", 0xAC, C::Ord}, {"lnot", 0xAC, C::Ord},
    {"top", 0x22A4, C::Ord}, {"bot", 0x22A5, C::Ord}, {"checkmark", 0x2713, C::Ord},
    {"surd", 0x221A, C::Ord}, {"diagup", 0x2571, C::Ord}, {"diagdown", 0x2572, C::Ord},
    {"degree", 0xB0, C::Ord}, {"dagger", 0x2020, C::Bin}, {"ddagger", 0x2021, C::Bin},
    {"ldots", 0x2026, C::Inner}, {"cdots", 0x22EF, C::Inner}, {"vdots", 0x22EE, C::Ord},
    {"ddots", 0x22F1, C::Inner}, {"dots", 0x2026, C::Inner}, {"dotsc", 0x2026, C::Inner},
    {"dotsb", 0x22EF, C::Inner}, {"dotsm", 0x22EF, C::Inner}, {"dotsi", 0x22EF, C::Inner},
    {"dotso", 0x2026, C::Inner}, {"iddots", 0x22F0, C::Inner},
    {"S", 0xA7, C::Ord}, {"yen", 0xA5, C::Ord}, {"circledR", 0xAE, C::Ord}, {"circledS", 0x24C8, C::Ord}, {"maltese", 0x2720, C::Ord},
    {"colon", 0x3A, C::Punct}, {"vert", 0x7C, C::Ord}, {"Vert", 0x2016, C::Ord}, {"|", 0x2016, C::Ord},
    {"lbrace", 0x7B, C::Open}, {"rbrace", 0x7D, C::Close}, {"{", 0x7B, C::Open}, {"}", 0x7D, C::Close},
    {"langle", 0x27E8, C::Open}, {"rangle", 0x27E9, C::Close}, {"lceil", 0x2308, C::Open},
    {"rceil", 0x2309, C::Close}, {"lfloor", 0x230A, C::Open}, {"rfloor", 0x230B, C::Close},
    {"lvert", 0x7C, C::Open}, {"rvert", 0x7C, C::Close}, {"lVert", 0x2016, C::Open}, {"rVert", 0x2016, C::Close},
    {"lgroup", 0x27EE, C::Open}, {"rgroup", 0x27EF, C::Close}, {"lmoustache", 0x23B0, C::Open},
    {"rmoustache", 0x23B1, C::Close}, {"ulcorner", 0x231C, C::Open}, {"urcorner", 0x231D, C::Close},
    {"llcorner", 0x231E, C::Open}, {"lrcorner", 0x231F, C::Close}, {"lbrack", 0x5B, C::Open},
    {"rbrack", 0x5D, C::Close}, {"backslash", 0x5C, C::Ord}, {"setminus", 0x2216, C::Bin},
    {"smallsetminus", 0x2216, C::Bin}, {"#", 0x23, C::Ord}, {"$", 0x24, C::Ord}, {"%", 0x25, C::Ord},
    {"&", 0x26, C::Ord}, {"_", 0x5F, C::Ord}, {"lbrbrak", 0x27EC, C::Open}, {"rbrbrak", 0x27ED, C::Close},
    {"llbracket", 0x27E6, C::Open}, {"rrbracket", 0x27E7, C::Close},
    // Binary operators
    {"pm", 0xB1, C::Bin}, {"mp", 0x2213, C::Bin}, {"times", 0xD7, C::Bin}, {"div", 0xF7, C::Bin},
    {"cdot", 0x22C5, C::Bin}, {"ast", 0x2217, C::Bin}, {"star", 0x22C6, C::Bin}, {"circ", 0x2218, C::Bin},
    {"bullet", 0x2219, C::Bin}, {"cap", 0x2229, C::Bin}, {"cup", 0x222A, C::Bin}, {"uplus", 0x228E, C::Bin},
    {"sqcap", 0x2293, C::Bin}, {"sqcup", 0x2294, C::Bin}, {"vee", 0x2228, C::Bin}, {"lor", 0x2228, C::Bin},
    {"wedge", 0x2227, C::Bin}, {"land", 0x2227, C::Bin}, {"oplus", 0x2295, C::Bin}, {"ominus", 0x2296, C::Bin},
    {"otimes", 0x2297, C::Bin}, {"oslash", 0x2298, C::Bin}, {"odot", 0x2299, C::Bin}, {"bigcirc", 0x25EF, C::Bin},
    {"diamond", 0x22C4, C::Bin}, {"bigtriangleup", 0x25B3, C::Bin}, {"bigtriangledown", 0x25BD, C::Bin},
    {"triangleleft", 0x25C1, C::Bin}, {"triangleright", 0x25B7, C::Bin}, {"lhd", 0x22B2, C::Bin},
    {"rhd", 0x22B3, C::Bin}, {"unlhd", 0x22B4, C::Bin}, {"unrhd", 0x22B5, C::Bin}, {"amalg", 0x2A3F, C::Bin},
    {"wr", 0x2240, C::Bin}, {"dotplus", 0x2214, C::Bin}, {"centerdot", 0x22C5, C::Bin},
    {"ltimes", 0x22C9, C::Bin}, {"rtimes", 0x22CA, C::Bin}, {"leftthreetimes", 0x22CB, C::Bin},
    {"rightthreetimes", 0x22CC, C::Bin}, {"curlywedge", 0x22CF, C::Bin}, {"curlyvee", 0x22CE, C::Bin},
    {"circleddash", 0x229D, C::Bin}, {"circledast", 0x229B, C::Bin}, {"circledcirc", 0x229A, C::Bin},
    {"boxminus", 0x229F, C::Bin}, {"boxtimes", 0x22A0, C::Bin}, {"boxdot", 0x22A1, C::Bin},
    {"boxplus", 0x229E, C::Bin}, {"divideontimes", 0x22C7, C::Bin}, {"doublebarwedge", 0x2A5E, C::Bin},
    {"barwedge", 0x22BC, C::Bin}, {"veebar", 0x22BB, C::Bin}, {"Cap", 0x22D2, C::Bin}, {"Cup", 0x22D3, C::Bin},
    {"doublecap", 0x22D2, C::Bin}, {"doublecup", 0x22D3, C::Bin}, {"intercal", 0x22BA, C::Bin},
    {"gtrdot", 0x22D7, C::Bin}, {"lessdot", 0x22D6, C::Bin},
    // Relations
    {"leq", 0x2264, C::Rel}, {"le", 0x2264, C::Rel}, {"geq", 0x2265, C::Rel}, {"ge", 0x2265, C::Rel},
    {"neq", 0x2260, C::Rel}, {"ne", 0x2260, C::Rel}, {"equiv", 0x2261, C::Rel}, {"approx", 0x2248, C::Rel},
    {"sim", 0x223C, C::Rel}, {"simeq", 0x2243, C::Rel}, {"cong", 0x2245, C::Rel}, {"propto", 0x221D, C::Rel},
    {"ll", 0x226A, C::Rel}, {"gg", 0x226B, C::Rel}, {"lll", 0x22D8, C::Rel}, {"ggg", 0x22D9, C::Rel},
    {"subset", 0x2282, C::Rel}, {"supset", 0x2283, C::Rel}, {"subseteq", 0x2286, C::Rel},
    {"supseteq", 0x2287, C::Rel}, {"subsetneq", 0x228A, C::Rel}, {"supsetneq", 0x228B, C::Rel},
    {"sqsubset", 0x228F, C::Rel}, {"sqsupset", 0x2290, C::Rel}, {"sqsubseteq", 0x2291, C::Rel},
    {"sqsupseteq", 0x2292, C::Rel}, {"in", 0x2208, C::Rel}, {"ni", 0x220B, C::Rel}, {"owns", 0x220B, C::Rel},
    {"notin", 0x2209, C::Rel}, {"vdash", 0x22A2, C::Rel}, {"dashv", 0x22A3, C::Rel}, {"models", 0x22A8, C::Rel},
    {"mid", 0x2223, C::Rel}, {"parallel", 0x2225, C::Rel}, {"perp", 0x27C2, C::Rel}, {"smile", 0x2323, C::Rel},
    {"frown", 0x2322, C::Rel}, {"asymp", 0x224D, C::Rel}, {"bowtie", 0x22C8, C::Rel}, {"Join", 0x22C8, C::Rel},
    {"doteq", 0x2250, C::Rel}, {"prec", 0x227A, C::Rel}, {"succ", 0x227B, C::Rel}, {"preceq", 0x2AAF, C::Rel},
    {"succeq", 0x2AB0, C::Rel}, {"leqslant", 0x2A7D, C::Rel}, {"geqslant", 0x2A7E, C::Rel},
    {"leqq", 0x2266, C::Rel}, {"geqq", 0x2267, C::Rel}, {"lesssim", 0x2272, C::Rel}, {"gtrsim", 0x2273, C::Rel},
    {"lessapprox", 0x2A85, C::Rel}, {"gtrapprox", 0x2A86, C::Rel}, {"lessgtr", 0x2276, C::Rel},
    {"gtrless", 0x2277, C::Rel}, {"lesseqgtr", 0x22DA, C::Rel}, {"gtreqless", 0x22DB, C::Rel},
    {"approxeq", 0x224A, C::Rel}, {"thicksim", 0x223C, C::Rel}, {"thickapprox", 0x2248, C::Rel},
    {"backsim", 0x223D, C::Rel}, {"backsimeq", 0x22CD, C::Rel}, {"triangleq", 0x225C, C::Rel},
    {"circeq", 0x2257, C::Rel}, {"bumpeq", 0x224F, C::Rel}, {"Bumpeq", 0x224E, C::Rel},
    {"doteqdot", 0x2251, C::Rel}, {"Doteq", 0x2251, C::Rel}, {"fallingdotseq", 0x2252, C::Rel},
    {"risingdotseq", 0x2253, C::Rel}, {"eqcirc", 0x2256, C::Rel}, {"eqsim", 0x2242, C::Rel},
    {"Subset", 0x22D0, C::Rel}, {"Supset", 0x22D1, C::Rel}, {"subseteqq", 0x2AC5, C::Rel},
    {"supseteqq", 0x2AC6, C::Rel}, {"vDash", 0x22A8, C::Rel}, {"Vdash", 0x22A9, C::Rel},
    {"Vvdash", 0x22AA, C::Rel}, {"shortmid", 0x2223, C::Rel}, {"shortparallel", 0x2225, C::Rel},
    {"between", 0x226C, C::Rel}, {"pitchfork", 0x22D4, C::Rel}, {"varpropto", 0x221D, C::Rel},
    {"therefore", 0x2234, C::Rel}, {"because", 0x2235, C::Rel}, {"backepsilon", 0x220D, C::Rel},
    {"blacktriangleleft", 0x25C0, C::Rel}, {"blacktriangleright", 0x25B6, C::Rel},
    {"vartriangleleft", 0x22B2, C::Rel}, {"vartriangleright", 0x22B3, C::Rel},
    {"trianglelefteq", 0x22B4, C::Rel}, {"trianglerighteq", 0x22B5, C::Rel},
    {"curlyeqprec", 0x22DE, C::Rel}, {"curlyeqsucc", 0x22DF, C::Rel}, {"preccurlyeq", 0x227C, C::Rel},
    {"succcurlyeq", 0x227D, C::Rel}, {"precsim", 0x227E, C::Rel}, {"succsim", 0x227F, C::Rel},
    {"precapprox", 0x2AB7, C::Rel}, {"succapprox", 0x2AB8, C::Rel}, {"eqslantless", 0x2A95, C::Rel},
    {"eqslantgtr", 0x2A96, C::Rel}, {"lesseqqgtr", 0x2A8B, C::Rel}, {"gtreqqless", 0x2A8C, C::Rel},
    {"coloneqq", 0x2254, C::Rel}, {"Coloneqq", 0x2A74, C::Rel}, {"eqqcolon", 0x2255, C::Rel},
    {"coloneq", 0x2254, C::Rel}, {"eqcolon", 0x2255, C::Rel}, {"dblcolon", 0x2237, C::Rel}, {"approxcolon", 0x2248, C::Rel},
    // Negated relations
    {"nless", 0x226E, C::Rel}, {"ngtr", 0x226F, C::Rel}, {"nleq", 0x2270, C::Rel}, {"ngeq", 0x2271, C::Rel},
    {"nleqslant", 0x2A87, C::Rel}, {"ngeqslant", 0x2A88, C::Rel}, {"lneq", 0x2A87, C::Rel},
    {"gneq", 0x2A88, C::Rel}, {"lneqq", 0x2268, C::Rel}, {"gneqq", 0x2269, C::Rel}, {"lnsim", 0x22E6, C::Rel},
    {"gnsim", 0x22E7, C::Rel}, {"lnapprox", 0x2A89, C::Rel}, {"gnapprox", 0x2A8A, C::Rel},
    {"nprec", 0x2280, C::Rel}, {"nsucc", 0x2281, C::Rel}, {"npreceq", 0x22E0, C::Rel}, {"nsucceq", 0x22E1, C::Rel},
    {"precneqq", 0x2AB5, C::Rel}, {"succneqq", 0x2AB6, C::Rel}, {"precnsim", 0x22E8, C::Rel},
    {"succnsim", 0x22E9, C::Rel}, {"precnapprox", 0x2AB9, C::Rel}, {"succnapprox", 0x2ABA, C::Rel},
    {"nsim", 0x2241, C::Rel}, {"ncong", 0x2247, C::Rel}, {"nmid", 0x2224, C::Rel}, {"nshortmid", 0x2224, C::Rel},
    {"nparallel", 0x2226, C::Rel}, {"nshortparallel", 0x2226, C::Rel}, {"nsubseteq", 0x2288, C::Rel},
    {"nsupseteq", 0x2289, C::Rel}, {"subsetneqq", 0x2ACB, C::Rel}, {"supsetneqq", 0x2ACC, C::Rel},
    {"varsubsetneq", 0x228A, C::Rel}, {"varsupsetneq", 0x228B, C::Rel}, {"nvdash", 0x22AC, C::Rel},
    {"nvDash", 0x22AD, C::Rel}, {"nVdash", 0x22AE, C::Rel}, {"nVDash", 0x22AF, C::Rel},
    {"ntriangleleft", 0x22EA, C::Rel}, {"ntriangleright", 0x22EB, C::Rel}, {"ntrianglelefteq", 0x22EC, C::Rel},
    {"ntrianglerighteq", 0x22ED, C::Rel}, {"nsubseteqq", 0x2288, C::Rel}, {"nsupseteqq", 0x2289, C::Rel},
    // Arrows
    {"leftarrow", 0x2190, C::Rel}, {"gets", 0x2190, C::Rel}, {"rightarrow", 0x2192, C::Rel}, {"to", 0x2192, C::Rel},
    {"uparrow", 0x2191, C::Rel}, {"downarrow", 0x2193, C::Rel}, {"leftrightarrow", 0x2194, C::Rel},
    {"updownarrow", 0x2195, C::Rel}, {"Leftarrow", 0x21D0, C::Rel}, {"Rightarrow", 0x21D2, C::Rel},
    {"Uparrow", 0x21D1, C::Rel}, {"Downarrow", 0x21D3, C::Rel}, {"Leftrightarrow", 0x21D4, C::Rel},
    {"Updownarrow", 0x21D5, C::Rel}, {"longleftarrow", 0x27F5, C::Rel}, {"longrightarrow", 0x27F6, C::Rel},
    {"longleftrightarrow", 0x27F7, C::Rel}, {"Longleftarrow", 0x27F8, C::Rel}, {"Longrightarrow", 0x27F9, C::Rel},
    {"Longleftrightarrow", 0x27FA, C::Rel}, {"iff", 0x27FA, C::Rel}, {"implies", 0x27F9, C::Rel},
    {"impliedby", 0x27F8, C::Rel}, {"mapsto", 0x21A6, C::Rel}, {"longmapsto", 0x27FC, C::Rel},
    {"hookleftarrow", 0x21A9, C::Rel}, {"hookrightarrow", 0x21AA, C::Rel}, {"nearrow", 0x2197, C::Rel},
    {"searrow", 0x2198, C::Rel}, {"swarrow", 0x2199, C::Rel}, {"nwarrow", 0x2196, C::Rel},
    {"leftharpoonup", 0x21BC, C::Rel}, {"leftharpoondown", 0x21BD, C::Rel}, {"rightharpoonup", 0x21C0, C::Rel},
    {"rightharpoondown", 0x21C1, C::Rel}, {"rightleftharpoons", 0x21CC, C::Rel},
    {"leftrightharpoons", 0x21CB, C::Rel}, {"leadsto", 0x21DD, C::Rel}, {"rightsquigarrow", 0x21DD, C::Rel},
    {"leftrightsquigarrow", 0x21AD, C::Rel}, {"twoheadrightarrow", 0x21A0, C::Rel},
    {"twoheadleftarrow", 0x219E, C::Rel}, {"rightarrowtail", 0x21A3, C::Rel}, {"leftarrowtail", 0x21A2, C::Rel},
    {"looparrowleft", 0x21AB, C::Rel}, {"looparrowright", 0x21AC, C::Rel}, {"curvearrowleft", 0x21B6, C::Rel},
    {"curvearrowright", 0x21B7, C::Rel}, {"circlearrowleft", 0x21BA, C::Rel}, {"circlearrowright", 0x21BB, C::Rel},
    {"leftleftarrows", 0x21C7, C::Rel}, {"rightrightarrows", 0x21C9, C::Rel}, {"upuparrows", 0x21C8, C::Rel},
    {"downdownarrows", 0x21CA, C::Rel}, {"leftrightarrows", 0x21C6, C::Rel}, {"rightleftarrows", 0x21C4, C::Rel},
    {"Lleftarrow", 0x21DA, C::Rel}, {"Rrightarrow", 0x21DB, C::Rel}, {"Lsh", 0x21B0, C::Rel}, {"Rsh", 0x21B1, C::Rel},
    {"upharpoonleft", 0x21BF, C::Rel}, {"upharpoonright", 0x21BE, C::Rel}, {"downharpoonleft", 0x21C3, C::Rel},
    {"downharpoonright", 0x21C2, C::Rel}, {"restriction", 0x21BE, C::Rel}, {"multimap", 0x22B8, C::Rel},
    {"nleftarrow", 0x219A, C::Rel}, {"nrightarrow", 0x219B, C::Rel}, {"nLeftarrow", 0x21CD, C::Rel},
    {"nRightarrow", 0x21CF, C::Rel}, {"nleftrightarrow", 0x21AE, C::Rel}, {"nLeftrightarrow", 0x21CE, C::Rel},
    {"dashrightarrow", 0x21E2, C::Rel}, {"dashleftarrow", 0x21E0, C::Rel},
    // Large operators
    {"sum", 0x2211, C::Op}, {"prod", 0x220F, C::Op}, {"coprod", 0x2210, C::Op}, {"int", 0x222B, C::Op},
    {"iint", 0x222C, C::Op}, {"iiint", 0x222D, C::Op}, {"iiiint", 0x2A0C, C::Op}, {"oint", 0x222E, C::Op},
    {"oiint", 0x222F, C::Op}, {"oiiint", 0x2230, C::Op}, {"intop", 0x222B, C::Op}, {"smallint", 0x222B, C::Op},
    {"bigcup", 0x22C3, C::Op}, {"bigcap", 0x22C2, C::Op}, {"bigvee", 0x22C1, C::Op}, {"bigwedge", 0x22C0, C::Op},
    {"bigoplus", 0x2A01, C::Op}, {"bigotimes", 0x2A02, C::Op}, {"bigodot", 0x2A00, C::Op},
    {"biguplus", 0x2A04, C::Op}, {"bigsqcup", 0x2A06, C::Op},
};

// Builds the name-to-symbol hash map from kSymbols once, on the first call, and returns that same
// map on every later call. The function-local static is initialised exactly once under the
// language's rules for local statics.
const std::unordered_map<std::string_view, SymbolInfo> &symbolMap()
{
    // An immediately invoked lambda lets the map be declared const and still be filled in a loop.
    static const auto map = [] {
        std::unordered_map<std::string_view, SymbolInfo> m;
        // Only the code point and class are copied. The key views the literal name, so no string
        // is allocated per entry.
        for (const Entry &e : kSymbols)
            m.emplace(e.name, SymbolInfo{e.cp, e.cls});
        return m;
    }();
    // The map is returned by reference and never changed after construction, so pointers into it
    // that findSymbol hands out stay valid for the program's lifetime.
    return map;
}

// One named operator: the control word, the text shown in roman, and whether it takes limits in
// display style.
struct OperatorName
{
    const char *name;
    // This may differ from the name, because multi-word operators carry a space; for example
    // "liminf" is shown as "lim inf" and "argmax" as "arg max".
    const char *text;
    // True for operators such as lim, max, sup, det and gcd, and false for ones such as sin, log
    // or ker.
    bool limits;
};

// Scanned linearly by findOperatorName, so the first row with a given name wins. The list is
// short, so no hash map is built for it.
const OperatorName kOperators[] = {
    {"arccos", "arccos", false}, {"arcsin", "arcsin", false}, {"arctan", "arctan", false},
    {"arg", "arg", false}, {"cos", "cos", false}, {"cosh", "cosh", false}, {"cot", "cot", false},
    {"coth", "coth", false}, {"csc", "csc", false}, {"deg", "deg", false}, {"det", "det", true},
    {"dim", "dim", false}, {"exp", "exp", false}, {"gcd", "gcd", true}, {"hom", "hom", false},
    {"inf", "inf", true}, {"ker", "ker", false}, {"lg", "lg", false}, {"lim", "lim", true},
    {"liminf", "lim inf", true}, {"limsup", "lim sup", true}, {"ln", "ln", false}, {"log", "log", false},
    {"max", "max", true}, {"min", "min", true}, {"Pr", "Pr", true}, {"sec", "sec", false},
    {"sin", "sin", false}, {"sinh", "sinh", false}, {"sup", "sup", true}, {"tan", "tan", false},
    {"tanh", "tanh", false}, {"injlim", "inj lim", true}, {"projlim", "proj lim", true},
    {"argmax", "arg max", true}, {"argmin", "arg min", true},
};

} // namespace

// Looks the name up in symbolMap. For example, "alpha" yields code point 0x1D6FC with class Ord,
// while an unknown name, or a name with its backslash still attached, yields null.
const SymbolInfo *findSymbol(std::string_view name)
{
    const auto &m = symbolMap();
    auto it = m.find(name);
    // The pointer refers into the static map, so the caller must not free it and may keep it.
    return it == m.end() ? nullptr : &it->second;
}

// Assigns an atom class to a character typed directly in math, as opposed to one written as a
// control word and found through findSymbol.
AtomClass classOfChar(char32_t c)
{
    switch (c) {
    // The ASCII hyphen and 0x2212 are both binary, so "a-b" and a pasted minus sign are classed
    // alike. 0xB1, 0xD7 and 0xF7 are the code points kSymbols gives to \pm, \times and \div.
    case '+': case '-': case '*': case 0x2212: case 0xB1: case 0xD7: case 0xF7:
        return C::Bin;
    // A plain colon is a relation here, whereas \colon in kSymbols is Punct. The other listed code
    // points match the table's \leq, \geq, \neq, \to, \gets, \in, \approx and \equiv, so typing
    // those characters directly gives the same class as the control words.
    case '=': case '<': case '>': case ':': case 0x2264: case 0x2265: case 0x2260: case 0x2192:
    case 0x2190: case 0x2208: case 0x2248: case 0x2261:
        return C::Rel;
    // Braces are not listed, so a '{' passed in falls through to Ord; the Open and Close braces
    // come from \{ and \} in kSymbols.
    case '(': case '[':
        return C::Open;
    case ')': case ']':
        return C::Close;
    case ',': case ';':
        return C::Punct;
    // '!' and '?' are classed Close, the same class as ')' and ']', rather than Punct.
    case '!': case '?':
        return C::Close;
    // Letters, digits and every character not listed above, such as 'x' or '7', fall through to
    // Ord.
    default:
        return C::Ord;
    }
}

// Finds a named operator by a linear scan of kOperators. On a match it writes the display text and
// the limits flag through the two pointers and returns true; for example, "limsup" gives "lim sup"
// and true. On a miss both outputs are left untouched, so callers must not read them after false.
// Both pointers are written without a null check, so they must be valid whenever the name can
// match.
bool findOperatorName(std::string_view name, std::string_view *text, bool *limits)
{
    for (const OperatorName &o : kOperators) {
        // The whole view is compared with the C string, so "sinh" does not match "sin" and "sin"
        // does not match "sinh".
        if (name == o.name) {
            *text = o.text;
            *limits = o.limits;
            // The text written out views a string literal, so it stays valid after the call
            // returns.
            return true;
        }
    }
    return false;
}

// Maps a single character used as a delimiter to the code point to draw, or to 0 when that
// character cannot serve as a delimiter.
char32_t delimiterForChar(char32_t c)
{
    switch (c) {
    // '.' is passed through unchanged, so callers receive '.' itself and must handle it. Any
    // character not listed, such as '{' or 'a', returns 0.
    case '(': case ')': case '[': case ']': case '|': case '/': case '.': case '<': case '>':
        // Only the angle characters are remapped: '<' becomes 0x27E8 and '>' becomes 0x27E9, the
        // same code points as \langle and \rangle. Every other listed character is its own
        // delimiter.
        return c == '<' ? 0x27E8 : c == '>' ? 0x27E9 : c;
    default:
        return 0;
    }
}

// Maps a delimiter control word to its code point by a linear scan of a local table that is
// separate from kSymbols. A result of 0 means the name is not a delimiter; for example, "alpha"
// gives 0 even though findSymbol knows it.
char32_t delimiterForName(std::string_view name)
{
    // This table holds names that kSymbols lacks, such as "arrowvert" and "bracevert". Where a
    // name appears in both tables it maps to the same code point here as there; for example, "mid"
    // gives 0x2223 in both.
    static const std::pair<const char *, char32_t> table[] = {
        {"{", '{'}, {"}", '}'}, {"lbrace", '{'}, {"rbrace", '}'}, {"langle", 0x27E8}, {"rangle", 0x27E9},
        {"lceil", 0x2308}, {"rceil", 0x2309}, {"lfloor", 0x230A}, {"rfloor", 0x230B}, {"vert", '|'},
        {"Vert", 0x2016}, {"|", 0x2016}, {"lvert", '|'}, {"rvert", '|'}, {"lVert", 0x2016}, {"rVert", 0x2016},
        {"uparrow", 0x2191}, {"downarrow", 0x2193}, {"updownarrow", 0x2195}, {"Uparrow", 0x21D1},
        {"Downarrow", 0x21D3}, {"Updownarrow", 0x21D5}, {"backslash", '\\'}, {"lgroup", 0x27EE},
        {"rgroup", 0x27EF}, {"lmoustache", 0x23B0}, {"rmoustache", 0x23B1}, {"lbrack", '['}, {"rbrack", ']'},
        {"llbracket", 0x27E6}, {"rrbracket", 0x27E7}, {"ulcorner", 0x231C}, {"urcorner", 0x231D},
        {"llcorner", 0x231E}, {"lrcorner", 0x231F}, {"mid", 0x2223}, {"arrowvert", 0x23D0},
        {"Arrowvert", 0x2016}, {"bracevert", 0x23AA},
    };
    // The first matching row wins, so the order of rows would matter only if a name were listed
    // twice.
    for (const auto &[n, c] : table)
        if (name == n)
            return c;
    // 0 is the not-found value, so no delimiter in either function may map to code point 0.
    return 0;
}

// Encodes one code point as UTF-8, choosing the byte count by range: one byte below 0x80, two
// below 0x800, three below 0x10000, four otherwise.
void appendUtf8(std::string &out, char32_t c)
{
    if (c < 0x80) {
        // char(c) is exact here because any c below 0x80 fits in a char.
        out += char(c);
    } else if (c < 0x800) {
        // Two bytes: the top five bits go in the lead byte and the low six in a continuation byte.
        // For example, 0xB1 (\pm) gives 0xC2 0xB1.
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // Three bytes. For example, 0x2264 (\leq) gives 0xE2 0x89 0xA4, since 0x2264 >> 12 is 0x2,
        // (0x2264 >> 6) & 0x3F is 0x09 and 0x2264 & 0x3F is 0x24, each then ORed with its marker
        // bits.
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        // Four bytes are needed for the mathematical alphanumerics. For example, 0x1D6FC (\alpha)
        // becomes 0xF0 0x9D 0x9B 0xBC.
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

} // namespace Math
