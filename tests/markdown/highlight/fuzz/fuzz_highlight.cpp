// Fuzz target: any bytes, read as UTF-8, highlighted in one of several
// grammars must not crash, hang or upset a sanitizer. The first byte picks the
// grammar and how the text arrives (whole, or streamed in pieces as a reply
// grows); every span must lie inside its line.
#include "markdown/highlight/codehighlighter.h"
#include "markdown/highlight/grammarregistry.h"

#include <QCoreApplication>
#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_highlight";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static Highlight::GrammarRegistry registry;
    static const char *const languages[] = {"cpp", "python", "javascript", "html", "markdown", "shellscript",
                                            "json", "yaml", "php", "latex", "ruby", "sql", "css", "rust"};
    if (size == 0)
        return 0;
    const uint8_t options = data[0];
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    Highlight::CodeHighlighter h(registry, QString::fromLatin1(languages[options % std::size(languages)]));
    h.limits.timeBudgetMs = 200;
    if (options & 0x80) {
        // Streamed: grow the text in uneven pieces.
        const qsizetype step = 1 + (options & 0x0f);
        for (qsizetype n = 0; n < text.size(); n += step) {
            h.update(text.left(n));
            h.highlightSome(5);
        }
    }
    h.update(text);
    h.highlightAll();
    for (int i = 0; i < h.lineCount(); ++i) {
        const qsizetype length = h.lineText(i).size();
        for (const Highlight::CodeHighlighter::Span &s : h.spans(i)) {
            if (s.start < 0 || s.length <= 0 || s.start + s.length > length)
                __builtin_trap();
        }
    }
    return 0;
}
