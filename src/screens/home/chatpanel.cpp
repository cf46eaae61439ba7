#include "screens/home/chatpanel.h"

#include "controllers/themecontroller.h"
#include "screens/home/homepagestate.h"
#include "utils/dependencycontainer.h"

#include <QLabel>
#include <QVBoxLayout>

ChatPanel::ChatPanel(HomePageState *state, QWidget *parent)
    : QWidget(parent)
    , _state(state)
    , _empty(new QLabel(QStringLiteral("Select or create a chat to start"), this))
{
    setObjectName(QStringLiteral("chatPanel"));
    setAttribute(Qt::WA_StyledBackground);
    setMinimumWidth(600);
    auto *layout = new QVBoxLayout(this);
    _empty->setAlignment(Qt::AlignCenter);
    layout->addWidget(_empty);
    refresh();
}

QString ChatPanel::emptyText() const
{
    return _empty->isVisible() || !_empty->isHidden() ? _empty->text() : QString();
}

void ChatPanel::refresh()
{
    const auto *theme = DependencyContainer::find<ThemeController>();
    const ColorScheme c = theme ? theme->colors() : ThemeGenerator::generate(QStringLiteral("greenM3"), false);
    setStyleSheet(QStringLiteral("#chatPanel { background: %1; }").arg(c.surface.name()));
    _empty->setStyleSheet(QStringLiteral("color: %1; font-size: 15px;").arg(c.onSurfaceVariant.name()));
    _empty->setVisible(true);
}
