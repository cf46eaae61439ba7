// The installed math typesetter and code highlighter (UI thread only).
#include "markdown/codehighlighter.h"
#include "markdown/mathtypesetter.h"

#include <QPointer>

#include <vector>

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
struct ReadyListener
{
    QPointer<QObject> owner;
    std::function<void()> ready;
};
std::vector<ReadyListener> &readyListeners()
{
    static std::vector<ReadyListener> listeners;
    return listeners;
}
void dropGoneListeners()
{
    auto &all = readyListeners();
    std::erase_if(all, [](const ReadyListener &l) { return l.owner.isNull(); });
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

void codeHighlighterReady()
{
    dropGoneListeners();
    // A listener may add or drop listeners: call a copy.
    const std::vector<ReadyListener> now = readyListeners();
    for (const ReadyListener &l : now) {
        if (l.owner)
            l.ready();
    }
}

void whenCodeHighlighterReady(QObject *owner, std::function<void()> ready)
{
    dropGoneListeners();
    readyListeners().push_back({owner, std::move(ready)});
}

} // namespace Markdown
