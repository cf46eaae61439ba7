// The client of the Gemini API (streamGenerateContent without server-sent
// events: the answer is one JSON array streamed piece by piece). There is one
// client per base URL and key for the whole run, shared by every chat that
// uses them; a model with another key or host gets a client of its own, so
// no key is ever sent to another model's host.
//
// The first initialize() of a client fixes its key and base URL; later
// calls leave them in force. The model is not the catalogue's: on its first
// request the client lists the models available to the key (once per
// client; a failed listing is tried again on the next request) and takes
// "models/gemini-1.5-flash" when listed, else the first name containing
// "latest", else the first containing "flash" (both ignoring case), else
// "models/gemini-1.5-flash".
//
// Requests go to base URL + "v1beta/" + model name + ":streamGenerateContent"
// with the key as the query parameter "key". Each complete element of the
// streamed array gives the text of the last part of its first candidate.
//
// Errors (texts begin with "Error in Gemini-2.0-flash-thinking chat: "): a
// refused status with the provider's message, a transport failure, an error
// object inside the array, an element that isn't JSON, a body that ends
// before the array's "]" or a finish reason.
//
// UI thread only. The key and URLs are never logged.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class QNetworkAccessManager;
class QNetworkReply;
class TextStream;

class GeminiClient final : public QObject
{
    Q_OBJECT

public:
    static constexpr char preferredModel[] = "models/gemini-1.5-flash";

    // The client for this key and base URL, created on first use (owned by
    // the application object when there is one).
    static GeminiClient &forAccount(const QString &apiKey, const QString &baseUrl);
    // Drops every shared client so that the next forAccount() starts afresh
    // (tests).
    static void resetInstance();

    explicit GeminiClient(QObject *parent = nullptr);
    ~GeminiClient() override;

    // Sets key and base URL on the first call only.
    void initialize(const QString &apiKey, const QString &baseUrl);
    bool isInitialized() const { return _initialized; }
    const QString &baseUrl() const { return _baseUrl; }
    // The chosen model name, "" until the first request has chosen one.
    const QString &modelName() const { return _modelName; }

    // The model that choice rule picks from the listed names.
    static QString chooseModel(const QStringList &names);

    // Starts a streamed generation with the given contents and generation
    // settings; systemPrompt goes in "systemInstruction" when not empty.
    TextStream *streamGenerateContent(const QJsonArray &contents, const QJsonObject &generationConfig,
                                      const QString &systemPrompt, QObject *parent);

private:
    QString endpoint(const QString &path) const;
    void listModels(const QString &pageToken);
    void onModelsListed(bool ok);
    void post(TextStream *stream, const QByteArray &body, const QString &modelName);

    bool _initialized = false;
    QString _apiKey;
    QString _baseUrl;
    QString _modelName;
    QNetworkAccessManager *_network;
    // Requests waiting for the model list.
    struct Waiting
    {
        QPointer<TextStream> stream;
        QByteArray body;
    };
    QList<Waiting> _waiting;
    bool _listing = false;
    QStringList _listedNames;
    int _pagesListed = 0;
};
