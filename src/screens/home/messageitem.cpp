#include "screens/home/messageitem.h"

#include "components/animationclock.h"
#include "components/icons.h"
#include "components/widgetcolors.h"
#include "components/spinner.h"
#include "controllers/themecontroller.h"
#include "markdown/view/chatmarkdown.h"
#include "markdown/view/markdownwidget.h"
#include "utils/apptranslations.h"
#include "utils/dependencycontainer.h"

#include <QApplication>
#include <QClipboard>
#include <QEnterEvent>
#include <QKeySequence>
#include <QShortcut>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Layouts cache heights per width, nested ones included, and a child's
// updateGeometry() clears only the outermost: clear them all after new
// content, or the next measure reads an old height.
void invalidateAll(QLayoutItem *item)
{
    item->invalidate();
    if (QLayout *layout = item->layout())
        for (int i = 0; i < layout->count(); ++i)
            invalidateAll(layout->itemAt(i));
}

bool plainTextMode = false;

// A rounded background behind the avatar, the typing badge and the action
// bar. Painted by the item rather than by style sheets, which would put
// every message's widgets under the slower style-sheet style.
template<typename Base>
class RoundedFill final : public Base
{
public:
    RoundedFill(qreal radius, QWidget *parent)
        : Base(parent)
        , _radius(radius)
    {
    }

    void setFill(const QColor &fill)
    {
        if (fill == _fill)
            return;
        _fill = fill;
        Base::update();
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        {
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            QPainterPath path;
            path.addRoundedRect(QRectF(Base::rect()), _radius, _radius);
            painter.fillPath(path, _fill);
        }
        Base::paintEvent(event);
    }

private:
    qreal _radius;
    QColor _fill;
};

using RoundedLabel = RoundedFill<QLabel>;
using RoundedBox = RoundedFill<QWidget>;

} // namespace

void MessageItem::setPlainText(bool plain)
{
    plainTextMode = plain;
}

// A short moving bar under a reply that is still streaming; it moves on the
// shared animation clock, in the same paint pass as the typing spinner.
// The moving gradient repeats every `period` pixels and moves `step` pixels
// a frame, so there are only period / step pictures of it: each is drawn
// once (per background colour and pixel ratio) and then copied.
class TypingBar final : public QWidget
{
public:
    static constexpr int period = 120;
    static constexpr int step = 5;

    explicit TypingBar(QWidget *parent)
        : QWidget(parent)
    {
        setFixedSize(120, 3);
        // It lies on the list's plain background, which it paints itself:
        // its 20 frames a second then repaint neither the message nor the
        // list behind it.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }
    ~TypingBar() override { AnimationClock::instance().remove(this); }

protected:
    void showEvent(QShowEvent *) override { AnimationClock::instance().add(this); }
    void hideEvent(QHideEvent *) override { AnimationClock::instance().remove(this); }
    void paintEvent(QPaintEvent *) override
    {
        const int phase = static_cast<int>((AnimationClock::instance().elapsedMs() / AnimationClock::frameMs * step)
                                           % period);
        QPainter p(this);
        p.drawPixmap(0, 0, picture(phase));
    }

private:
    QPixmap picture(int phase)
    {
        const QColor surface = ThemeController::activeColors().surface;
        const qreal ratio = devicePixelRatioF();
        if (surface != _surface || ratio != _ratio || _pictures.isEmpty()) {
            _surface = surface;
            _ratio = ratio;
            _pictures = QList<QPixmap>(period / step);
        }
        QPixmap &picture = _pictures[phase / step];
        if (picture.isNull()) {
            picture = QPixmap((QSizeF(size()) * ratio).toSize());
            picture.setDevicePixelRatio(ratio);
            QPainter p(&picture);
            p.fillRect(rect(), surface);
            p.setRenderHint(QPainter::Antialiasing);
            QLinearGradient g(phase - period, 0, phase, 0);
            g.setSpread(QGradient::RepeatSpread);
            g.setColorAt(0, QColor(0x42, 0x85, 0xf4, 60));
            g.setColorAt(0.5, QColor(0x42, 0x85, 0xf4, 230));
            g.setColorAt(1, QColor(0x42, 0x85, 0xf4, 60));
            p.setPen(Qt::NoPen);
            p.setBrush(g);
            p.drawRoundedRect(rect(), 1.5, 1.5);
        }
        return picture;
    }

    QColor _surface;
    qreal _ratio = 0;
    QList<QPixmap> _pictures;
};

MessageItem::MessageItem(QWidget *parent)
    : QWidget(parent)
    , _avatar(new RoundedLabel(7, this))
    , _name(new QLabel(this))
    , _body(new MarkdownWidget(QString(), chatMarkdownConfig(), chatMarkdownGenerator(), this))
    , _actions(new RoundedBox(6, this))
    , _actionSpace(new QWidget(this))
    , _copy(new QToolButton(_actions))
    , _delete(new QToolButton(_actions))
{
    setAttribute(Qt::WA_Hover);
    // Growing taller (a streaming reply) repaints only the new strip; the
    // children repaint what changes in them.
    setAttribute(Qt::WA_StaticContents);
    setFocusPolicy(Qt::StrongFocus);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(20, 10, 24, 2);
    row->setSpacing(12);
    _avatar->setFixedSize(30, 30);
    _avatar->setAlignment(Qt::AlignCenter);
    row->addWidget(_avatar, 0, Qt::AlignTop);

    // The typing badge, the cause line and the typing bar are made the
    // first time they are shown (most items never show them).
    _column = new QVBoxLayout;
    QVBoxLayout *column = _column;
    column->setSpacing(4);
    _header = new QHBoxLayout;
    QHBoxLayout *header = _header;
    header->setSpacing(8);
    QFont bold = _name->font();
    bold.setBold(true);
    _name->setFont(bold);
    header->addWidget(_name);
    header->addStretch(1);
    column->addLayout(header);
    column->addWidget(_body);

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
    _actions->setFixedHeight(actionBarHeight);
    _actionSpace->setFixedHeight(actionBarHeight);
    auto *bottom = new QHBoxLayout;
    bottom->setContentsMargins(0, 0, 0, 0);
    bottom->addWidget(_actions);
    bottom->addWidget(_actionSpace);
    bottom->addStretch(1);
    column->addLayout(bottom);
    row->addLayout(column, 1);

    connect(_body, &MarkdownWidget::contentHeightChanged, this, [this] {
        invalidateAll(layout());
        emit contentHeightChanged(_index);
    });
    connect(_copy, &QToolButton::clicked, this, [this] { emit copyRequested(_content); });
    connect(_delete, &QToolButton::clicked, this, [this] { emit deleteRequested(_index); });
    // Ctrl+C on a focused message: the selected part, else the whole text;
    // Ctrl+A selects all its text, as the view's own menu does.
    new QShortcut(QKeySequence::Copy, this, this, &MessageItem::copy, Qt::WidgetWithChildrenShortcut);
    new QShortcut(QKeySequence::SelectAll, this, _body, &MarkdownWidget::selectAll, Qt::WidgetWithChildrenShortcut);
}

void MessageItem::copy()
{
    const QString selected = _body->selectedText();
    if (!selected.isEmpty())
        QGuiApplication::clipboard()->setText(selected);
    else
        emit copyRequested(_content);
}

QString MessageItem::causeText() const
{
    return !_cause || _cause->isHidden() ? QString() : _cause->text();
}

QLabel *MessageItem::typingText()
{
    if (_typing)
        return _typingText;
    _typing = new RoundedBox(9, this);
    _typing->setObjectName(QStringLiteral("typingBadge"));
    auto *typingLayout = new QHBoxLayout(_typing);
    typingLayout->setContentsMargins(8, 1, 8, 1);
    typingLayout->setSpacing(5);
    typingLayout->addWidget(new Spinner(12, 1.8, 12, _typing));
    _typingText = new QLabel(_typing);
    _typingText->setObjectName(QStringLiteral("typingText"));
    QFont small = _typingText->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    _typingText->setFont(small);
    typingLayout->addWidget(_typingText);
    _header->insertWidget(1, _typing);
    _styleKey.clear();  // coloured by the next applyStyle, with the rest
    return _typingText;
}

QLabel *MessageItem::cause()
{
    if (_cause)
        return _cause;
    _cause = new QLabel(this);
    QFont smaller = _cause->font();
    smaller.setPointSizeF(smaller.pointSizeF() * 0.9);
    _cause->setFont(smaller);
    _cause->setWordWrap(true);
    _cause->setTextFormat(Qt::PlainText);
    _cause->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _styleKey.clear();  // coloured by the next applyStyle, with the rest
    // Under the text, above the typing bar.
    _column->insertWidget(_bar ? _column->indexOf(_bar) : _column->count() - 1, _cause);
    return _cause;
}

TypingBar *MessageItem::bar()
{
    if (!_bar) {
        _bar = new TypingBar(this);
        // Above the row of actions.
        _column->insertWidget(_column->count() - 1, _bar);
    }
    return _bar;
}

void MessageItem::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    if (!hasFocus())
        return;
    // A keyboard focus ring around the message.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(ThemeController::activeColors().primary, 2);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(6, 3, -6, -1), 8, 8);
}

void MessageItem::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The focus ring follows the item's edges; static contents would keep
    // the old ring on screen.
    if (hasFocus())
        update();
}

void MessageItem::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    update();
}

void MessageItem::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    update();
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
        name = AppTranslations::tr(QStringLiteral("homepage.chatbox.you"));
    else if (_role == u"system")
        name = AppTranslations::tr(QStringLiteral("homepage.chatbox.system"));
    else if (message.modelName && !message.modelName->isEmpty())
        name = *message.modelName;
    else if (!fallbackName.isEmpty())
        name = fallbackName;
    else
        name = AppTranslations::tr(QStringLiteral("homepage.chatbox.ai"));
    _name->setText(name);

    const bool streaming = isLast && isBusy && !user;
    if (streaming) {
        typingText()->setText(AppTranslations::tr(QStringLiteral("homepage.chatbox.typing")));
        _typing->show();
        bar()->show();
    } else {
        if (_typing)
            _typing->hide();
        if (_bar)
            _bar->hide();
    }
    // A huge message (a pasted file, say) is shown in part, so that laying
    // it out cannot hold the window up; copying still takes the whole text.
    // An error reply is drawn in the theme's error colour.
    MarkdownConfig config = chatMarkdownConfig();
    if (message.error) {
        config.textColor = config.errorColor;
        config.identity += QStringLiteral("/error");
    }
    if (plainTextMode) {
        if (!_plain) {
            _plain = new QLabel(this);
            _plain->setTextFormat(Qt::PlainText);
            _plain->setWordWrap(true);
            // Under the body, in the column beside the avatar.
            _column->insertWidget(_column->indexOf(_body) + 1, _plain);
        }
        _plain->setText(_content.left(shownCharacters));
    } else if (_content.size() > shownCharacters) {
        const QString note = u'\n' + AppTranslations::tr(QStringLiteral("homepage.chatbox.shortened"));
        _body->setInputs(_content.left(shownCharacters) + note, config, chatMarkdownGenerator());
    } else {
        _body->setInputs(_content, config, chatMarkdownGenerator());
    }
    _body->setVisible(!plainTextMode);
    if (_plain)
        _plain->setVisible(plainTextMode);
    const bool showCause = message.error && !message.errorCause.isEmpty();
    if (showCause) {
        cause()->setText(message.errorCause);
        _cause->show();
    } else if (_cause) {
        _cause->hide();
    }
    const bool actions = hovered && !isBusy;
    _actions->setVisible(actions);
    _actionSpace->setVisible(!actions);
    applyStyle(user, message.error);
    invalidateAll(layout());
    // Setting a tooltip sends an event even when it is the same text: a
    // streaming reply sets its message every frame.
    const QString copyTip = AppTranslations::tr(QStringLiteral("homepage.chatbox.copymessage"));
    if (_copy->toolTip() != copyTip)
        _copy->setToolTip(copyTip);
    const QString deleteTip = AppTranslations::tr(QStringLiteral("homepage.chatbox.delete"));
    if (_delete->toolTip() != deleteTip)
        _delete->setToolTip(deleteTip);
}

void MessageItem::applyStyle(bool user, bool error)
{
    // A streaming reply sets its message every frame: colours and icons are
    // set only when something they show changes.
    const ColorScheme c = ThemeController::activeColors();
    const QString key = QStringLiteral("%1%2%3%4%5").arg(user).arg(error).arg(c.onSurface.name(), c.error.name(),
                                                                            c.surfaceContainerHigh.name());
    if (key == _styleKey)
        return;
    _styleKey = key;
    WidgetColors::setText(_name, c.onSurface);
    // Light blue for the user, light green for everyone else.
    const QColor avatarFill = user ? QColor(0xd6, 0xe8, 0xff) : QColor(0xd8, 0xf3, 0xdc);
    const QColor avatarInk = user ? QColor(0x1f, 0x5f, 0xbf) : QColor(0x1e, 0x7a, 0x3c);
    static_cast<RoundedLabel *>(_avatar)->setFill(avatarFill);
    _avatar->setPixmap(Icons::pixmap(user ? QStringLiteral("person") : QStringLiteral("robot"), avatarInk, 18,
                                     devicePixelRatioF()));
    if (_typing) {
        static_cast<RoundedBox *>(_typing)->setFill(c.secondaryContainer);
        WidgetColors::setText(_typingText, c.onSecondaryContainer);
    }
    WidgetColors::setText(_body, error ? c.error : c.onSurface);
    if (_cause)
        WidgetColors::setText(_cause, c.onSurfaceVariant);
    QColor lightRed = c.error;
    lightRed.setAlphaF(0.75f);
    _copy->setIcon(Icons::get(QStringLiteral("copy"), c.onSurfaceVariant));
    _delete->setIcon(Icons::get(QStringLiteral("delete"), lightRed));
    static_cast<RoundedBox *>(_actions)->setFill(c.surfaceContainerHigh);
}

QString MessageItem::label() const
{
    return _name->text();
}

bool MessageItem::showsTyping() const
{
    return _typing && !_typing->isHidden();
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
