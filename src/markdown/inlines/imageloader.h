// Loads the images of Markdown replies in the background and keeps them for
// the run. Only http and https sources are fetched from the network (with a
// time-out and a size cap); "file://name" sources are read from the images
// folder and never from outside it (no "..", no absolute paths, no symbolic
// links leading out). Every image is decoded on a worker thread and refused
// when it has more pixels than the cap. Anything else fails, and the view
// shows the broken-image fall-back. UI thread only (decoding aside).
#pragma once

#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QString>

class QNetworkAccessManager;

namespace Markdown {

class ImageLoader final : public QObject
{
    Q_OBJECT

public:
    enum class State { Loading, Ready, Failed };
    struct Entry
    {
        State state = State::Loading;
        QImage image;
    };

    static ImageLoader *instance();

    // The state of a source; an unknown source starts loading.
    Entry lookup(const QString &source);
    // The local file a "file://" source stands for, or "" when it would
    // leave the images folder (or does not exist).
    QString localPath(const QString &source) const;

    // The folder "file://" sources resolve in (default: "images" in the
    // user's documents folder).
    void setImagesFolder(const QString &folder) { _imagesFolder = folder; }
    QString imagesFolder() const;
    void setLimits(qint64 maxBytes, qint64 maxPixels, int timeoutMs);
    // Forgets every image (tests).
    void clear();

signals:
    // The source finished loading (or failed).
    void imageChanged(const QString &source);

private:
    explicit ImageLoader(QObject *parent = nullptr);
    void startNetwork(const QString &source);
    void decode(const QString &source, QByteArray data, const QString &path);
    void finish(const QString &source, const QImage &image);

    QNetworkAccessManager *_network = nullptr;
    QCache<QString, Entry> _cache;
    QString _imagesFolder;
    qint64 _maxBytes = 20 * 1024 * 1024;
    qint64 _maxPixels = 40'000'000;
    int _timeoutMs = 15000;
    quint64 _generation = 0;
};

} // namespace Markdown
