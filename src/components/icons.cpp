#include "components/icons.h"

#include <QApplication>
#include <QFile>
#include <QIconEngine>
#include <QStyle>
#include <QStyleOption>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

namespace Icons {

namespace {

QByteArray source(const QString &name)
{
    static QHash<QString, QByteArray> cache;
    auto it = cache.find(name);
    if (it == cache.end()) {
        QFile file(QStringLiteral(":/assets/icons/") + name + QStringLiteral(".svg"));
        it = cache.insert(name, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
    }
    return *it;
}

QPixmap render(const QString &name, const QColor &color, int size, qreal devicePixelRatio)
{
    QByteArray svg = source(name);
    if (svg.isEmpty())
        return {};
    svg.replace("#000000", color.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(svg);
    const int px = qRound(size * devicePixelRatio);
    QPixmap image(px, px);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setOpacity(color.alphaF());
    renderer.render(&painter);
    painter.end();
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}

} // namespace

// Widgets ask for their icons again on every redraw and the tree delegate on
// every row it paints, so each variant is rendered from SVG only once.

QPixmap pixmap(const QString &name, const QColor &color, int size, qreal devicePixelRatio)
{
    static QHash<QString, QPixmap> cache;
    const QString key =
        QStringLiteral("%1#%2#%3#%4").arg(name, color.name(QColor::HexArgb)).arg(size).arg(devicePixelRatio);
    if (const auto it = cache.constFind(key); it != cache.cend())
        return *it;
    const QPixmap rendered = render(name, color, size, devicePixelRatio);
    cache.insert(key, rendered);
    return rendered;
}

namespace {

// Draws the icon at the size and pixel ratio it is asked for, when it is
// asked for: a window full of buttons then renders only the variants it
// shows, not every size in advance (which cost a tenth of the start-up).
class TintedSvgEngine final : public QIconEngine
{
public:
    TintedSvgEngine(QString name, QColor color)
        : _name(std::move(name))
        , _color(std::move(color))
    {
    }

    QIconEngine *clone() const override { return new TintedSvgEngine(_name, _color); }
    QString key() const override { return QStringLiteral("parvello-tinted-svg"); }
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override { return size; }
    bool isNull() override { return source(_name).isEmpty(); }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State, qreal scale) override
    {
        // size is in device pixels; the pixmap says which ratio it was made for.
        const int side = std::max(1, std::min(size.width(), size.height()));
        const qreal ratio = scale > 0 ? scale : 1.0;
        QPixmap pm = Icons::pixmap(_name, _color, std::max(1, qRound(side / ratio)), ratio);
        if (mode != QIcon::Normal && !pm.isNull()) {
            // Disabled and selected looks come from the style, as for any icon.
            QStyleOption option;
            option.palette = QGuiApplication::palette();
            if (QStyle *style = QApplication::style())
                pm = style->generatedIconPixmap(mode, pm, &option);
        }
        return pm;
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const QPixmap pm = scaledPixmap(rect.size() * ratio, mode, state, ratio);
        painter->drawPixmap(rect, pm);
    }

private:
    QString _name;
    QColor _color;
};

} // namespace

QIcon get(const QString &name, const QColor &color)
{
    static QHash<QString, QIcon> cache;
    const QString key = name + u'#' + color.name(QColor::HexArgb);
    if (const auto it = cache.constFind(key); it != cache.cend())
        return *it;
    const QIcon icon = source(name).isEmpty() ? QIcon() : QIcon(new TintedSvgEngine(name, color));
    cache.insert(key, icon);
    return icon;
}

} // namespace Icons
