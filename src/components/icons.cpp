#include "components/icons.h"

#include <QFile>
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

QIcon get(const QString &name, const QColor &color)
{
    static QHash<QString, QIcon> cache;
    const QString key = name + u'#' + color.name(QColor::HexArgb);
    if (const auto it = cache.constFind(key); it != cache.cend())
        return *it;
    QIcon icon;
    for (int size : {16, 20, 24, 32, 48})
        for (qreal dpr : {1.0, 2.0}) {
            const QPixmap pm = render(name, color, size, dpr);
            if (!pm.isNull())
                icon.addPixmap(pm);
        }
    cache.insert(key, icon);
    return icon;
}

} // namespace Icons
