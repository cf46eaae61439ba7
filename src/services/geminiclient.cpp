/*
 * Streams text generation from the Gemini API. forAccount keeps one client per base URL and key,
 * each using the network manager from providerNetwork(). While no model has been chosen, a request
 * is queued in _waiting and one paged model listing runs; onModelsListed then picks a model and
 * posts every queued request that is still running. Once a listing succeeds, requests are posted
 * at once. Each post hands the reply to a GeminiStreamPump. The pump splits the streamed JSON
 * array into elements and turns each into a text piece or a failure.
 */
#include "services/geminiclient.h"
#include "services/providernetwork.h"

#include "services/httpstreampump.h"
#include "services/jsonarraysplitter.h"
#include "services/textstream.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QUrlQuery>

#include <utility>

// Only the HTTP status of a failed listing is logged here, never the key or an address.
Q_LOGGING_CATEGORY(lcGemini, "parvello.providers.gemini")

namespace {

// Every failure text the client and pump produce starts with this. plainFailureCause's prefix
// pattern ("Error in .*? chat: ") peels it off again.
const QString errorPrefix = QStringLiteral("Error in Gemini-2.0-flash-thinking chat: ");
// Listing pages beyond this many are not asked for.
constexpr int maxModelPages = 20;

// One client per (base URL, key): two Gemini models with different keys
// or hosts never share a client, its key or its model list.
QHash<QPair<QString, QString>, QPointer<GeminiClient>> &sharedClients()
{
    // The QPointer entries turn null when a client is deleted, for example with the application
    // object, so forAccount then creates a new client instead of returning a dead one.
    static QHash<QPair<QString, QString>, QPointer<GeminiClient>> clients;
    return clients;
}

class GeminiStreamPump final : public HttpStreamPump
{
public:
    // The splitter is given the event limit, so a single element larger than
    // limits().maxEventBytes makes overLimit() true.
    GeminiStreamPump(TextStream *stream, QNetworkReply *reply)
        : HttpStreamPump(stream, reply, errorPrefix)
        , _splitter(limits().maxEventBytes)
    {
    }

protected:
    // Drains every complete element, stopping as soon as one fails the stream or a consumer
    // cancels it. Progress is noted only when a whole new element arrived, so the bytes of one
    // endless element do not keep the idle timer satisfied.
    void consume(QByteArrayView bytes) override
    {
        _splitter.append(bytes);
        const quint64 before = _splitter.elementsSeen();
        while (isRunning()) {
            const std::optional<QByteArray> element = _splitter.next();
            if (!element)
                break;
            handle(*element);
        }
        if (!isRunning())
            return;
        if (_splitter.overLimit())
            failEventTooLarge();
        else if (_splitter.elementsSeen() != before)
            noteProgress();
    }

    // Called by the base class after the reply is released. Bytes left inside an unfinished
    // element mean the body was cut.
    void bodyEnded() override
    {
        if (_splitter.inElement())
            fail(errorPrefix + QStringLiteral("The response ended in the middle of an element"));
    }

    // Without the closing "]" or a finish reason, the base class fails the stream with "Connection
    // closed before the reply was complete".
    bool replyComplete() const override { return _splitter.arrayClosed() || _finishReasonSeen; }

private:
    void handle(const QByteArray &element)
    {
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(element, &parseError);
        if (parseError.error != QJsonParseError::NoError) {
            fail(errorPrefix + QStringLiteral("Invalid response element: ") + parseError.errorString());
            return;
        }
        const QJsonObject object = document.object();
        if (object.contains(QLatin1String("error"))) {
            fail(errorPrefix + inStreamErrorText(object));
            return;
        }
        // Only the first candidate is read. Missing keys give empty objects and arrays, so an
        // element without candidates adds no text and is not an error.
        const QJsonObject candidate = object.value(QLatin1String("candidates")).toArray().at(0).toObject();
        if (!candidate.value(QLatin1String("finishReason")).toString().isEmpty())
            _finishReasonSeen = true;
        const QJsonArray parts =
            candidate.value(QLatin1String("content")).toObject().value(QLatin1String("parts")).toArray();
        if (parts.isEmpty())
            return;
        // Takes the text of the last part only; a part without a string "text" adds nothing.
        const QJsonValue text = parts.last().toObject().value(QLatin1String("text"));
        if (text.isString())
            addPiece(text.toString());
    }

    JsonArraySplitter _splitter;
    bool _finishReasonSeen = false;
};

} // namespace

GeminiClient &GeminiClient::forAccount(const QString &apiKey, const QString &baseUrl)
{
    // operator[] inserts a null QPointer for an unseen (baseUrl, apiKey) pair, which triggers the
    // creation below.
    QPointer<GeminiClient> &client = sharedClients()[qMakePair(baseUrl, apiKey)];
    if (!client) {
        // Parented to the application object when one exists. initialize() then fixes the key and
        // URL for this client's life.
        client = new GeminiClient(QCoreApplication::instance());
        client->initialize(apiKey, baseUrl);
    }
    return *client;
}

void GeminiClient::resetInstance()
{
    // Deleting through data() is a no-op for entries already gone. Each destructor fails that
    // client's waiting streams.
    for (const QPointer<GeminiClient> &client : std::as_const(sharedClients()))
        delete client.data();
    sharedClients().clear();
}

GeminiClient::GeminiClient(QObject *parent)
    : QObject(parent)
    , _network(providerNetwork())
{
}

GeminiClient::~GeminiClient()
{
    // Requests still waiting for the model list would otherwise never end.
    for (const Waiting &waiting : std::exchange(_waiting, {}))
        if (waiting.stream)
            waiting.stream->fail(errorPrefix + QStringLiteral("Connection closed"));
}

void GeminiClient::initialize(const QString &apiKey, const QString &baseUrl)
{
    // First call wins, so a later call with another key cannot change a shared client.
    if (_initialized)
        return;
    _initialized = true;
    _apiKey = apiKey;
    _baseUrl = baseUrl;
}

// The "latest" word is tried across all names before "flash". So {"models/x-flash",
// "models/pro-latest"} gives "models/pro-latest". An empty list gives the preferred name.
QString GeminiClient::chooseModel(const QStringList &names)
{
    const QString preferred = QString::fromLatin1(preferredModel);
    if (names.contains(preferred))
        return preferred;
    for (const char *word : {"latest", "flash"}) {
        for (const QString &name : names)
            if (name.contains(QLatin1String(word), Qt::CaseInsensitive))
                return name;
    }
    return preferred;
}

QString GeminiClient::endpoint(const QString &path) const
{
    // The base URL of a Gemini model ends with "/"; one rewritten for the
    // maker's proxy does not, and still needs the separator.
    return _baseUrl.endsWith(u'/') ? _baseUrl + path : _baseUrl + u'/' + path;
}

TextStream *GeminiClient::streamGenerateContent(const QJsonArray &contents, const QJsonObject &generationConfig,
                                                const QString &systemPrompt, QObject *parent)
{
    QJsonObject body{{QStringLiteral("contents"), contents},
                     {QStringLiteral("generationConfig"), generationConfig}};
    if (!systemPrompt.isEmpty()) {
        body.insert(QStringLiteral("systemInstruction"),
                    QJsonObject{{QStringLiteral("parts"),
                                 QJsonArray{QJsonObject{{QStringLiteral("text"), systemPrompt}}}}});
    }
    // Serialized once and kept, so a request that waits for the listing is posted later with the
    // same bytes.
    const QByteArray bytes = QJsonDocument(body).toJson(QJsonDocument::Compact);

    auto *stream = new TextStream(parent);
    if (!_modelName.isEmpty()) {
        post(stream, bytes, _modelName);
        return stream;
    }
    _waiting.append(Waiting{stream, bytes});
    // Only one listing runs at a time; requests made meanwhile just join _waiting. The names and
    // the page count restart with each listing.
    if (!_listing) {
        _listing = true;
        _listedNames.clear();
        _pagesListed = 0;
        listModels(QString());
    }
    return stream;
}

void GeminiClient::listModels(const QString &pageToken)
{
    QUrl url(endpoint(QStringLiteral("v1beta/models")));
    QUrlQuery query;
    if (!_apiKey.isEmpty())
        query.addQueryItem(QStringLiteral("key"), _apiKey);
    query.addQueryItem(QStringLiteral("pageSize"), QStringLiteral("1000"));
    if (!pageToken.isEmpty())
        query.addQueryItem(QStringLiteral("pageToken"), pageToken);
    url.setQuery(query);
    QNetworkRequest request(url);
    // The listing is not a stream; Qt's own time-out bounds it the same way.
    request.setTransferTimeout(static_cast<int>(HttpStreamPump::idleTimeout().count()));
    QNetworkReply *reply = _network->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        // Deletion is deferred, so the reply can still be read below.
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError || status < 200 || status >= 300) {
            qCWarning(lcGemini).noquote() << QStringLiteral("Error listing Gemini models: HTTP %1").arg(status);
            onModelsListed(false);
            return;
        }
        const QJsonObject page = QJsonDocument::fromJson(reply->readAll()).object();
        for (const QJsonValue &model : page.value(QLatin1String("models")).toArray())
            _listedNames.append(model.toObject().value(QLatin1String("name")).toString());
        const QString next = page.value(QLatin1String("nextPageToken")).toString();
        // The count rises before the comparison, so at most 20 pages (up to 20000 names at
        // pageSize 1000) are fetched.
        if (!next.isEmpty() && ++_pagesListed < maxModelPages) {
            listModels(next);
            return;
        }
        onModelsListed(true);
    });
}

void GeminiClient::onModelsListed(bool ok)
{
    _listing = false;
    // A failed listing sends the waiting requests to the preferred name but leaves _modelName
    // empty, so the next request lists again.
    const QString chosen = chooseModel(ok ? _listedNames : QStringList());
    if (ok)
        _modelName = chosen;
    // Requests that waited go out with the choice even when the list could
    // not be had; the next request then tries the listing again.
    for (const Waiting &waiting : std::exchange(_waiting, {}))
        if (waiting.stream && waiting.stream->isRunning())
            post(waiting.stream, waiting.body, chosen);
}

void GeminiClient::post(TextStream *stream, const QByteArray &body, const QString &modelName)
{
    // For "models/gemini-1.5-flash" the path is
    // "v1beta/models/gemini-1.5-flash:streamGenerateContent".
    QUrl url(endpoint(QStringLiteral("v1beta/") + modelName + QStringLiteral(":streamGenerateContent")));
    if (!_apiKey.isEmpty())
        url.setQuery(QUrlQuery{{QStringLiteral("key"), _apiKey}});
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // The pump takes the stream as its QObject parent, so nothing here keeps a pointer to it; it
    // goes away with the stream.
    new GeminiStreamPump(stream, _network->post(request, body));
}
