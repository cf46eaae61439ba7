#include "components/icons.h"

#include "utils/atomicfile.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QMutex>
#include <QPainter>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleOption>
#include <QSvgRenderer>

#include <optional>

namespace Icons {

namespace {

QByteArray readSource(const QString &name)
{
    QFile file(QStringLiteral(":/assets/icons/") + name + QStringLiteral(".svg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// UI thread only.
QByteArray source(const QString &name)
{
    static QHash<QString, QByteArray> cache;
    auto it = cache.find(name);
    if (it == cache.end())
        it = cache.insert(name, readSource(name));
    return *it;
}

// Any thread: QSvgRenderer and QPainter on a QImage need no UI thread.
QImage render(QByteArray svg, const QColor &color, int size, qreal devicePixelRatio)
{
    if (svg.isEmpty())
        return {};
    if (color.isValid())
        svg.replace("#000000", color.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(svg);
    const int px = qRound(size * devicePixelRatio);
    QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    if (color.isValid())
        painter.setOpacity(color.alphaF());
    renderer.render(&painter);
    painter.end();
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}

QString colorKey(const QColor &color)
{
    return color.isValid() ? color.name(QColor::HexArgb) : QStringLiteral("own");
}

// One icon as the list file names it: name, colour, size, pixel ratio.
struct Variant
{
    QString name;
    QColor color;
    int size = 0;
    qreal ratio = 1.0;

    QString key() const { return QStringLiteral("%1#%2#%3#%4").arg(name, colorKey(color)).arg(size).arg(ratio); }
    QString line() const { return QStringLiteral("%1 %2 %3 %4").arg(name, colorKey(color)).arg(size).arg(ratio); }

    static std::optional<Variant> fromLine(QStringView line)
    {
        const QList<QStringView> fields = line.split(u' ');
        if (fields.size() != 4)
            return std::nullopt;
        Variant v;
        v.name = fields[0].toString();
        // Only names of the program's own icons: the file is ours, but it
        // is read from disk.
        for (const QChar c : std::as_const(v.name))
            if (!(c.isLetterOrNumber() || c == u'_' || c == u'-'))
                return std::nullopt;
        if (fields[1] != u"own") {
            v.color = QColor::fromString(fields[1]);
            if (!v.color.isValid())
                return std::nullopt;
        }
        bool sizeOk = false, ratioOk = false;
        v.size = fields[2].toInt(&sizeOk);
        v.ratio = fields[3].toDouble(&ratioOk);
        if (v.name.isEmpty() || !sizeOk || !ratioOk || v.size < 1 || v.size > 512 || v.ratio <= 0 || v.ratio > 8)
            return std::nullopt;
        return v;
    }
};

// Shared between the helper thread that prepares icons and the UI thread.
struct Startup
{
    QMutex mutex;
    QHash<QString, QImage> prepared;
    QStringList listRead;       // as read from the list file
    QStringList drawn;          // lines of the icons rendered or taken so far
    bool remembering = true;    // until rememberForNextStart()
    bool prepareStarted = false;
};

Startup &startup()
{
    static Startup s;
    return s;
}

} // namespace

QString startListFile()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation))
        .filePath(QStringLiteral("start-icons.txt"));
}

void prepareFromList(const QString &listFile)
{
    Startup &s = startup();
    {
        QMutexLocker lock(&s.mutex);
        if (s.prepareStarted)
            return;
        s.prepareStarted = true;
    }
    QFile file(listFile);
    // A list is a few hundred bytes; anything far larger is not ours.
    if (!file.open(QIODevice::ReadOnly) || file.size() > 64 * 1024)
        return;
    const QString text = QString::fromUtf8(file.readAll());
    QStringList lines;
    for (const QStringView line : QStringView(text).split(u'\n', Qt::SkipEmptyParts))
        lines.append(line.toString());
    {
        QMutexLocker lock(&s.mutex);
        s.listRead = lines;
    }
    QHash<QString, QByteArray> sources;
    for (const QString &line : std::as_const(lines)) {
        const std::optional<Variant> v = Variant::fromLine(line);
        if (!v)
            continue;
        auto src = sources.find(v->name);
        if (src == sources.end())
            src = sources.insert(v->name, readSource(v->name));
        QImage image = render(*src, v->color, v->size, v->ratio);
        if (image.isNull())
            continue;
        QMutexLocker lock(&s.mutex);
        // The window may have drawn its first frame already: too late.
        if (!s.remembering)
            return;
        s.prepared.insert(v->key(), std::move(image));
    }
}

void rememberForNextStart(const QString &listFile)
{
    Startup &s = startup();
    QStringList drawn;
    QStringList read;
    {
        QMutexLocker lock(&s.mutex);
        if (!s.remembering)
            return;
        s.remembering = false;
        drawn = s.drawn;
        read = s.listRead;
        // Icons prepared but never asked for are not kept.
        s.prepared.clear();
    }
    if (drawn == read)
        return;
    AtomicFile::write(listFile, drawn.join(u'\n').toUtf8() + '\n');
}

// Widgets ask for their icons again on every redraw and the tree delegate on
// every row it paints, so each variant is rendered from SVG only once.

QPixmap pixmap(const QString &name, const QColor &color, int size, qreal devicePixelRatio)
{
    static QHash<QString, QPixmap> cache;
    const Variant variant{name, color, size, devicePixelRatio};
    const QString key = variant.key();
    if (const auto it = cache.constFind(key); it != cache.cend())
        return *it;
    QImage image;
    {
        Startup &s = startup();
        QMutexLocker lock(&s.mutex);
        if (s.remembering) {
            image = s.prepared.take(key);
            s.drawn.append(variant.line());
        }
    }
    if (image.isNull())
        image = render(source(name), color, size, devicePixelRatio);
    const QPixmap rendered = image.isNull() ? QPixmap() : QPixmap::fromImage(std::move(image));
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
    const QString key = name + u'#' + colorKey(color);
    if (const auto it = cache.constFind(key); it != cache.cend())
        return *it;
    const QIcon icon = source(name).isEmpty() ? QIcon() : QIcon(new TintedSvgEngine(name, color));
    cache.insert(key, icon);
    return icon;
}

} // namespace Icons
