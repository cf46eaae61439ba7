// Connects our TextMate grammar engine (parvello_highlight) to the Markdown
// view's code highlighter plug-in point (markdown/codehighlighter.h).
#pragma once

#include "markdown/codehighlighter.h"

namespace Highlight {
class GrammarRegistry;
}

namespace Markdown {

// Highlights code lines with the grammars of a registry and the code theme
// (light, or the matching dark theme for a dark code box). A line's state is
// the grammar's rule stack, so a comment or string that spans lines keeps its
// colour on every line. Every token keeps the code body's font and size; only
// colour, weight and slant come from the theme.
//
// Grammars are read and compiled the first time their language is asked
// for: on the calling thread, or with `loadInBackground` on the registry's
// worker, the block staying plain until the grammar is in (see isReady()).
// UI thread only (a grammar is tokenized on the UI thread alone).
class GrammarHighlighter final : public CodeHighlighter
{
public:
    // `registry` must outlive the highlighter; default: the shared one.
    // `lineBudgetMs`: how long one line may take before the rest of it is
    // left plain (wall-clock time: tests that compare colours use a long one).
    // `loadInBackground`: a grammar not made yet is made on a worker thread.
    explicit GrammarHighlighter(Highlight::GrammarRegistry *registry = nullptr, int lineBudgetMs = 10,
                                bool loadInBackground = false);
    ~GrammarHighlighter() override;

    Line highlightLine(const QString &language, QStringView line, const State &state, bool dark) override;
    bool isReady(const QString &language) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// Installs a GrammarHighlighter on the shared registry for every Markdown
// view of the run, making grammars in the background. No grammar is read
// here. UI thread.
void installCodeHighlighter();

} // namespace Markdown
