#include "screens/home/messageitem.h"

#include "components/icons.h"
#include "components/spinner.h"
#include "controllers/themecontroller.h"
#include "markdown/view/chatmarkdown.h"
#include "markdown/view/markdownwidget.h"
#include "utils/apptranslations.h"
#include "utils/dependencycontainer.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

// A short moving bar under a reply that is still streaming.
class TypingBar final : public QWidget
{
public:
    explicit TypingBar(QWidget *parent)
        : QWidget(parent)
    {
        setFixedSize(120, 3);
        _timer.setInterval(30);
        connect(&_timer, &QTimer::timeout, this, [this] {
            _phase = (_phase + 3) % 240;
            update();
        });
    }

protected:
    void showEvent(QShowEvent *) override { _timer.start(); }
    void hideEvent(QHideEvent *) override { _timer.stop(); }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient g(_phase - 120, 0, _phase, 0);
        g.setSpread(QGradient::RepeatSpread);
        g.setColorAt(0, QColor(0x42, 0x85, 0xf4, 60));
        g.setColorAt(0.5, QColor(0x42, 0x85, 0xf4, 230));
        g.setColorAt(1, QColor(0x42, 0x85, 0xf4, 60));
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawRoundedRect(rect(), 1.5, 1.5);
    }

private:
    QTimer _timer;
    int _phase = 0;
};

MessageItem::MessageItem(QWidget *parent)
    : QWidget(parent)
    , _avatar(new QLabel(this))
    , _name(new QLabel(this))
    , _typing(new QWidget(this))
    , _body(new MarkdownWidget(QString(), chatMarkdownConfig(), chatMarkdownGenerator(), this))
    , _bar(new TypingBar(this))
    , _actions(new QWidget(this))
    , _actionSpace(new QWidget(this))
    , _copy(new QToolButton(_actions))
    , _delete(new QToolButton(_actions))
{
    setAttribute(Qt::WA_Hover);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(20, 10, 24, 2);
    row->setSpacing(12);
    _avatar->setFixedSize(30, 30);
    _avatar->setAlignment(Qt::AlignCenter);
    row->addWidget(_avatar, 0, Qt::AlignTop);

    auto *column = new QVBoxLayout;
    column->setSpacing(4);
    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    QFont bold = _name->font();
    bold.setBold(true);
    _name->setFont(bold);
    header->addWidget(_name);
    auto *typingLayout = new QHBoxLayout(_typing);
    typingLayout->setContentsMargins(8, 1, 8, 1);
    typingLayout->setSpacing(5);
    typingLayout->addWidget(new Spinner(12, 1.8, 12, _typing));
    auto *typingText = new QLabel(QStringLiteral("Typing..."), _typing);
    QFont small = typingText->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    typingText->setFont(small);
    typingLayout->addWidget(typingText);
    _typing->setObjectName(QStringLiteral("typingBadge"));
    _typing->setAttribute(Qt::WA_StyledBackground);
    header->addWidget(_typing);
    header->addStretch(1);
    column->addLayout(header);
    column->addWidget(_body);
    column->addWidget(_bar);

    auto *actionsLayout = new QHBoxLayout(_actions);
    actionsLayout->setContentsMargins(4, 0, 4, 0);
    actionsLayout->setSpacing(2);
    for (QToolButton *b : {_copy, _delete}) {
        b->setAutoRaise(true);
        b->setFixedSize(26, 24);
        b->setIconSize(QSize(15, 15));
        b->setCursor(Qt::PointingHandCursor);
        actionsLayout->addWidget(b);
    }
    _actions->setObjectName(QStringLiteral("actionBar"));
    _actions->setAttribute(Qt::WA_StyledBackground);
    _actions->setFixedHeight(actionBarHeight);
    _actionSpace->setFixedHeight(actionBarHeight);
    auto *bottom = new QHBoxLayout;
    bottom->setContentsMargins(0, 0, 0, 0);
    bottom->addWidget(_actions);
    bottom->addWidget(_actionSpace);
    bottom->addStretch(1);
    column->addLayout(bottom);
    row->addLayout(column, 1);

    connect(_copy, &QToolButton::clicked, this, [this] { emit copyRequested(_content); });
    connect(_delete, &QToolButton::clicked, this, [this] { emit deleteRequested(_index); });
}

void MessageItem::setMessage(int index, const ChatMessage &message, bool isLast, bool isBusy, bool hovered,
                             const QString &fallbackName)
{
    _index = index;
    _role = message.role;
    _content = message.content;
    const bool user = _role == u"user";

    QString name;
    if (user)
        name = QStringLiteral("You");
    else if (_role == u"system")
        name = QStringLiteral("System");
    else if (message.modelName && !message.modelName->isEmpty())
        name = *message.modelName;
    else if (!fallbackName.isEmpty())
        name = fallbackName;
    else
        name = QStringLiteral("AI");
    _name->setText(name);

    const bool streaming = isLast && isBusy && !user;
    _typing->setVisible(streaming);
    _bar->setVisible(streaming);
    _body->setInputs(_content, chatMarkdownConfig(), chatMarkdownGenerator());
    const bool actions = hovered && !isBusy;
    _actions->setVisible(actions);
    _actionSpace->setVisible(!actions);
    applyStyle(user, message.error);
    _copy->setToolTip(AppTranslations::tr(QStringLiteral("homepage.chatbox.copymessage")));
    _delete->setToolTip(AppTranslations::tr(QStringLiteral("homepage.chatbox.delete")));
}

void MessageItem::applyStyle(bool user, bool error)
{
    // Style sheets re-polish the widgets; a streaming reply sets its message
    // every frame, so they are set only when something they show changes.
    const ColorScheme c = ThemeController::activeColors();
    const QString key = QStringLiteral("%1%2%3%4%5").arg(user).arg(error).arg(c.onSurface.name(), c.error.name(),
                                                                            c.surfaceContainerHigh.name());
    if (key == _styleKey)
        return;
    _styleKey = key;
    _name->setStyleSheet(QStringLiteral("color: %1;").arg(c.onSurface.name()));
    // Light blue for the user, light green for everyone else.
    const QColor avatarFill = user ? QColor(0xd6, 0xe8, 0xff) : QColor(0xd8, 0xf3, 0xdc);
    const QColor avatarInk = user ? QColor(0x1f, 0x5f, 0xbf) : QColor(0x1e, 0x7a, 0x3c);
    _avatar->setStyleSheet(QStringLiteral("background: %1; border-radius: 7px;").arg(avatarFill.name()));
    _avatar->setPixmap(Icons::pixmap(user ? QStringLiteral("person") : QStringLiteral("robot"), avatarInk, 18,
                                     devicePixelRatioF()));
    _typing->setStyleSheet(QStringLiteral("#typingBadge { background: %1; border-radius: 9px; } QLabel { color: %2; }")
                               .arg(c.secondaryContainer.name(), c.onSecondaryContainer.name()));
    _body->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(error ? c.error.name() : c.onSurface.name()));
    QColor lightRed = c.error;
    lightRed.setAlphaF(0.75f);
    _copy->setIcon(Icons::get(QStringLiteral("copy"), c.onSurfaceVariant));
    _delete->setIcon(Icons::get(QStringLiteral("delete"), lightRed));
    _actions->setStyleSheet(QStringLiteral("#actionBar { background: %1; border-radius: 6px; }")
                                .arg(c.surfaceContainerHigh.name()));
}

QString MessageItem::label() const
{
    return _name->text();
}

bool MessageItem::showsTyping() const
{
    return !_typing->isHidden();
}

bool MessageItem::showsActions() const
{
    return !_actions->isHidden();
}

int MessageItem::heightForWidth(int width) const
{
    return layout()->totalHeightForWidth(width);
}

void MessageItem::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    emit hoverChanged(_index, true);
}

void MessageItem::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    emit hoverChanged(_index, false);
}
