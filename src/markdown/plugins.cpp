// The installed math typesetter and code highlighter (UI thread only).
#include "markdown/codehighlighter.h"
#include "markdown/mathtypesetter.h"

#include <QObject>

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
// Carries codeHighlighterReady() to the views that asked; a view that is
// gone is disconnected by Qt.
class ReadyNotifier final : public QObject
{
    Q_OBJECT

signals:
    void ready();
};
ReadyNotifier &readyNotifier()
{
    static ReadyNotifier notifier;
    return notifier;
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
    emit readyNotifier().ready();
}

void whenCodeHighlighterReady(QObject *owner, std::function<void()> ready)
{
    QObject::connect(&readyNotifier(), &ReadyNotifier::ready, owner, std::move(ready));
}

} // namespace Markdown

#include "plugins.moc"
