/*
 * Keeps one reusable bar per top-level window: show() finds it by object name or creates it,
 * present() colours and fills it, place() centres it near the bottom, and a single-shot timer
 * hides it. Hidden bars stay as children of the window, and a resize of the window repositions a
 * visible bar.
 */
#include "components/snackbar.h"

#include "controllers/themecontroller.h"
#include "utils/dependencycontainer.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

SnackBar::SnackBar(QWidget *window)
    : QWidget(window)
    , _title(new QLabel(this))
    , _message(new QLabel(this))
    , _timer(new QTimer(this))
{
    // This name is what show() looks up to reuse the bar, and what the style sheet selects.
    setObjectName(QStringLiteral("snackBar"));
    // Without this attribute a plain QWidget does not paint a style-sheet background.
    setAttribute(Qt::WA_StyledBackground);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 10, 16, 10);
    layout->setSpacing(2);
    QFont bold = _title->font();
    bold.setBold(true);
    _title->setFont(bold);
    _message->setWordWrap(true);
    _message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(_title);
    layout->addWidget(_message);
    _timer->setSingleShot(true);
    // Timing out only hides the bar, so a later call can reuse it.
    connect(_timer, &QTimer::timeout, this, &QWidget::hide);
    window->installEventFilter(this);
}

void SnackBar::show(QWidget *host, const QString &title, const QString &message, Kind kind, int milliseconds)
{
    if (!host)
        return;
    QWidget *window = host->window();
    auto *bar = window->findChild<SnackBar *>(QStringLiteral("snackBar"), Qt::FindDirectChildrenOnly);
    if (!bar)
        bar = new SnackBar(window);
    bar->present(title, message, kind, milliseconds);
}

QString SnackBar::title() const
{
    return _title->text();
}

QString SnackBar::message() const
{
    return _message->text();
}

void SnackBar::present(const QString &title, const QString &message, Kind kind, int milliseconds)
{
    QColor background(0x32, 0x32, 0x32);
    QColor foreground(Qt::white);
    if (const auto *theme = DependencyContainer::find<ThemeController>()) {
        const ColorScheme &c = theme->colors();
        // With a theme, Error takes the error container and Plain or Success the inverse surface,
        // then Failure the error colours; Success turns green below either way.
        background = kind == Kind::Error ? c.errorContainer : c.inverseSurface;
        foreground = kind == Kind::Error ? c.onErrorContainer : c.onInverseSurface;
        if (kind == Kind::Failure) {
            background = c.error;
            foreground = c.onError;
        }
    }
    if (kind == Kind::Success) {
        background = QColor(0x2e, 0x7d, 0x32);
        foreground = Qt::white;
    } else if (kind == Kind::Failure && !DependencyContainer::find<ThemeController>()) {
        background = QColor(0xc6, 0x28, 0x28);
    }
    setStyleSheet(QStringLiteral("#snackBar { background: %1; border-radius: 8px; } QLabel { color: %2; }")
                      .arg(background.name(), foreground.name()));
    _title->setText(title);
    _title->setVisible(!title.isEmpty());
    _message->setText(message);
    place();
    QWidget::show();
    raise();
    // Starting the timer again restarts it, so each call gets its full time.
    _timer->start(milliseconds);
}

void SnackBar::place()
{
    QWidget *window = parentWidget();
    // For a 1140-pixel-wide window the width is 560, so the bar sits 290 pixels from the left and
    // 24 above the bottom.
    const int width = std::min(560, window->width() - 48);
    setFixedWidth(width);
    adjustSize();
    move((window->width() - width) / 2, window->height() - height() - 24);
}

bool SnackBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible())
        place();
    return QWidget::eventFilter(watched, event);
}
