/*
 * Resolves image sources to decoded images through one shared loader. lookup is the entry point.
 * On a cache miss it records Loading, then either starts an HTTP(S) fetch, schedules a decode of a
 * file under the images folder, or records Failed. Downloads and file reads both end in decode,
 * which runs on a two-thread pool and posts the result back to finish on the loader's thread.
 * finish stores Ready or Failed and emits imageChanged. A generation counter, bumped by clear,
 * makes any result that arrives after a clear be dropped.
 */
#include "markdown/inlines/imageloader.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QStandardPaths>
#include <QThreadPool>
#include <QUrl>

namespace Markdown {

namespace {

// The size comes from the header before any pixel is read. Example: 8000×6000 is 48,000,000 pixels
// and is refused under the default cap of 40,000,000. setAutoTransform applies the image's stored
// orientation.
QImage decodeImage(QIODevice *device, qint64 maxPixels)
{
    QImageReader reader(device);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    // A format that cannot tell its size up front is refused too: the pixel
    // cap must hold before anything is allocated.
    if (!size.isValid() || qint64(size.width()) * size.height() > maxPixels)
        return {};
    return reader.read();
}

} // namespace

ImageLoader *ImageLoader::instance()
{
    // Never deleted, so it lives for the whole process; the private constructor makes this the
    // only instance.
    static ImageLoader *loader = new ImageLoader;
    return loader;
}

ImageLoader::ImageLoader(QObject *parent)
    : QObject(parent)
{
    // finish charges an image's byte size divided by 1024, so this caps the cache at 256 MiB of
    // images; Loading and Failed entries cost 1.
    _cache.setMaxCost(256 * 1024); // KiB of decoded pixels
}

QString ImageLoader::imagesFolder() const
{
    // An empty folder means none was set, so the default is used.
    if (!_imagesFolder.isEmpty())
        return _imagesFolder;
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QStringLiteral("/images");
}

// A decode already queued keeps the limits it copied. Running downloads read _maxBytes at each
// progress report, so a new byte cap reaches them.
void ImageLoader::setLimits(qint64 maxBytes, qint64 maxPixels, int timeoutMs)
{
    _maxBytes = maxBytes;
    _maxPixels = maxPixels;
    _timeoutMs = timeoutMs;
}

void ImageLoader::clear()
{
    _cache.clear();
    // Results of downloads and decodes already under way carry the old generation and are then
    // ignored, so they cannot refill the emptied cache.
    ++_generation;
}

QString ImageLoader::localPath(const QString &source) const
{
    if (!source.startsWith(u"file://"))
        return {};
    const QString relative = QUrl::fromPercentEncoding(source.mid(7).toUtf8());
    if (relative.isEmpty() || QDir::isAbsolutePath(relative) || relative.startsWith(u'/')
        || relative.startsWith(u'\\') || relative.contains(u':'))
        return {};
    // Backslashes become slashes before splitting, so "a\..\b" is also caught.
    const QStringList parts = QString(relative).replace(u'\\', u'/').split(u'/');
    if (parts.contains(QStringLiteral("..")))
        return {};
    // canonicalPath is empty when the folder does not exist.
    const QString folder = QDir(imagesFolder()).canonicalPath();
    if (folder.isEmpty())
        return {};
    // The canonical path resolves symbolic links: it must stay inside.
    const QString path = QFileInfo(folder + u'/' + relative).canonicalFilePath();
    // canonicalFilePath is empty for a missing file. The trailing "/" in the prefix keeps a
    // sibling such as "images2" out.
    if (path.isEmpty() || !path.startsWith(folder + u'/'))
        return {};
    return path;
}

ImageLoader::Entry ImageLoader::lookup(const QString &source)
{
    // A hit, including Loading, returns a copy and starts nothing. An entry the cache has evicted
    // is loaded again.
    if (const Entry *entry = _cache.object(source))
        return *entry;
    // Loading is stored before any work starts, so a repeated lookup during the load finds it
    // instead of starting a second load.
    _cache.insert(source, new Entry{State::Loading, {}}, 1);
    const QString scheme = QUrl(source).scheme().toLower();
    if (scheme == u"http" || scheme == u"https") {
        startNetwork(source);
    } else if (const QString path = localPath(source); !path.isEmpty()) {
        decode(source, {}, path);
    } else {
        // Relative, data:, other schemes, or a path leaving the folder.
        _cache.insert(source, new Entry{State::Failed, {}}, 1);
    }
    // decode and startNetwork only schedule work, so the entry here is Loading, or Failed from the
    // branch above.
    return *_cache.object(source);
}

void ImageLoader::startNetwork(const QString &source)
{
    // Created on first network use and owned by the loader.
    if (!_network)
        _network = new QNetworkAccessManager(this);
    QNetworkRequest request{QUrl(source)};
    request.setTransferTimeout(_timeoutMs);
    // This redirect policy refuses redirects from https to http, and at most 5 redirects are
    // followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    QNetworkReply *reply = _network->get(request);
    const quint64 generation = _generation;
    // Aborts once the announced length or the bytes received exceed _maxBytes. The aborted reply
    // then finishes with an error, so the source fails.
    auto tooLarge = [this, reply](qint64 received) {
        if (received > _maxBytes)
            reply->abort();
    };
    // The reply is the context object, so these connections end when it is deleted.
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, tooLarge] {
        bool ok = false;
        const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
        if (ok)
            tooLarge(length);
    });
    connect(reply, &QNetworkReply::downloadProgress, reply, [tooLarge](qint64 received, qint64) { tooLarge(received); });
    connect(reply, &QNetworkReply::finished, this, [this, reply, source, generation] {
        // Scheduled first so that the reply is freed on every return path below.
        reply->deleteLater();
        if (generation != _generation)
            return;
        const QUrl finalUrl = reply->url();
        const QString scheme = finalUrl.scheme().toLower();
        // The scheme is checked on the final URL after redirects, and anything other than http or
        // https fails.
        if (reply->error() != QNetworkReply::NoError || (scheme != u"http" && scheme != u"https")) {
            finish(source, {});
            return;
        }
        decode(source, reply->readAll(), {});
    });
}

namespace {

// Images are decoded here, not on Qt's global pool: the raster paint engine
// splits large fills over that pool's threads and waits for them on the UI
// thread, so decoding a large image there would stall painting until done.
QThreadPool &decodePool()
{
    static QThreadPool pool;
    // At most two decodes run at once; further ones queue.
    pool.setMaxThreadCount(2);
    return pool;
}

} // namespace

void ImageLoader::decode(const QString &source, QByteArray data, const QString &path)
{
    // The limits and generation are copied because the worker must not read loader members.
    // QPointer lets the queued callback detect that the loader is gone.
    const qint64 maxPixels = _maxPixels;
    const qint64 maxBytes = _maxBytes;
    const quint64 generation = _generation;
    QPointer<ImageLoader> self(this);
    decodePool().start([self, source, data, path, maxPixels, maxBytes, generation] {
        QImage image;
        if (path.isEmpty()) {
            QByteArray bytes = data;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::ReadOnly);
            image = decodeImage(&buffer, maxPixels);
        } else if (QFileInfo(path).size() <= maxBytes) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                image = decodeImage(&file, maxPixels);
        }
        // Queued to the loader's thread, so finish and the cache are touched only there.
        QMetaObject::invokeMethod(
            self.data(),
            [self, source, image, generation] {
                // The result is stored only if the loader still exists and no clear happened since
                // the decode started.
                if (self && generation == self->_generation)
                    self->finish(source, image);
            },
            Qt::QueuedConnection);
    });
}

void ImageLoader::finish(const QString &source, const QImage &image)
{
    // A null image covers every failure: a bad download, an unknown or too large size, or an
    // unreadable file.
    if (image.isNull())
        _cache.insert(source, new Entry{State::Failed, {}}, 1);
    else
        _cache.insert(source, new Entry{State::Ready, image}, std::max<qint64>(1, image.sizeInBytes() / 1024));
    emit imageChanged(source);
}

} // namespace Markdown
