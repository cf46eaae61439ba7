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
    setObjectName(QStringLiteral("snackBar"));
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
    if (bar->_host != host) {
        if (bar->_host && bar->_host != window)
            bar->_host->removeEventFilter(bar);
        bar->_host = host;
        // Placed again when the host appears or changes size (a bar shown
        // while the window was still loading moves over the chat area).
        if (host != window)
            host->installEventFilter(bar);
    }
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
    _timer->start(milliseconds);
}

void SnackBar::place()
{
    QWidget *window = parentWidget();
    // The host's rectangle in the window; the whole window when the host is
    // the window or not shown.
    QRect area = window->rect();
    if (_host && _host != window && _host->isVisible())
        area = QRect(_host->mapTo(window, QPoint(0, 0)), _host->size());
    const int width = std::max(120, std::min(560, area.width() - 48));
    setFixedWidth(width);
    adjustSize();
    move(area.left() + (area.width() - width) / 2, area.bottom() + 1 - height() - 24);
}

bool SnackBar::eventFilter(QObject *watched, QEvent *event)
{
    // Also while the window is not shown yet: it is placed again when it is.
    const bool resized = event->type() == QEvent::Resize || event->type() == QEvent::Show || event->type() == QEvent::Move;
    if ((watched == parentWidget() || watched == _host) && resized && !isHidden())
        place();
    return QWidget::eventFilter(watched, event);
}
