// The installed math typesetter and code highlighter (UI thread only).
#include "markdown/codehighlighter.h"
#include "markdown/mathtypesetter.h"

namespace Markdown {

namespace {
std::shared_ptr<MathTypesetter> &mathSlot()
{
    static std::shared_ptr<MathTypesetter> slot;
    return slot;
}
std::shared_ptr<CodeHighlighter> &codeSlot()
{
    static std::shared_ptr<CodeHighlighter> slot;
    return slot;
}
} // namespace

void setMathTypesetter(std::shared_ptr<MathTypesetter> typesetter)
{
    mathSlot() = std::move(typesetter);
}

std::shared_ptr<MathTypesetter> mathTypesetter()
{
    return mathSlot();
}

void setCodeHighlighter(std::shared_ptr<CodeHighlighter> highlighter)
{
    codeSlot() = std::move(highlighter);
}

std::shared_ptr<CodeHighlighter> codeHighlighter()
{
    return codeSlot();
}

} // namespace Markdown
