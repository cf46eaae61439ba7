// A small HTTP/1.1 server on 127.0.0.1 for provider tests. It records every
// request (method, target, headers, body) and answers from a script: a
// status, headers and body pieces written one at a time with a short pause
// between them so that the client receives them as separate network
// pieces. The body can end normally, with a reset connection, or not at all
// (the connection stays open), and a route can be told never to answer.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonDocument>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <optional>

class QTcpSocket;

namespace ParvelloTest {

struct RecordedRequest
{
    QByteArray method;
    QByteArray target; // path and query as sent
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray path() const;
    QUrlQuery query() const;
    // First header of that name (ignoring case); "" when absent.
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
    QJsonObject json() const;
};

struct ScriptedResponse
{
    enum class Ending { Close, Reset, Hang };
    enum class Framing { Chunked, Length, UntilClose };

    int status = 200;
    QByteArray contentType = "text/event-stream";
    QList<QPair<QByteArray, QByteArray>> headers;
    QList<QByteArray> pieces;
    Ending ending = Ending::Close;
    Framing framing = Framing::Chunked;
    bool answer = true; // false: read the request and never answer

    static ScriptedResponse stream(QList<QByteArray> pieces, int status = 200);
    static ScriptedResponse json(const QByteArray &body, int status);
    static ScriptedResponse silent();
};

class ScriptedHttpServer final : public QObject
{
    Q_OBJECT

public:
    explicit ScriptedHttpServer(QObject *parent = nullptr);
    ~ScriptedHttpServer() override;

    // Listens on 127.0.0.1 on a free port.
    bool listen();
    // "http://127.0.0.1:<port>"
    QString baseUrl() const;

    // The answer to requests whose path starts with pathPrefix (the longest
    // matching prefix wins); "" is the default.
    void setResponse(const QByteArray &pathPrefix, const ScriptedResponse &response);
    void setResponse(const ScriptedResponse &response) { setResponse(QByteArray(), response); }
    // Answers requests that no scripted path prefix matches (a server with
    // state of its own builds on this); nullopt falls through to the 404.
    using Handler = std::function<std::optional<ScriptedResponse>(const RecordedRequest &request)>;
    void setHandler(Handler handler) { _handler = std::move(handler); }
    // Drops the scripted answer of one prefix.
    void clearResponse(const QByteArray &pathPrefix) { _responses.remove(pathPrefix); }
    // Pause between body pieces (default 5 ms).
    void setPieceInterval(int milliseconds) { _interval = milliseconds; }

    const QList<RecordedRequest> &requests() const { return _requests; }
    RecordedRequest lastRequest() const { return _requests.value(_requests.size() - 1); }
    int openConnections() const { return _open; }

Q_SIGNALS:
    void requestReceived();
    void connectionClosed();
    // A body piece (index into the script's pieces) has been handed to the
    // connection.
    void pieceWritten(int index);

private:
    struct Connection;
    void onConnection();
    void onData(Connection *connection);
    void respond(Connection *connection, const ScriptedResponse &response);
    void writeNext(QPointer<QTcpSocket> socket, ScriptedResponse response, int index);
    const ScriptedResponse *scriptedFor(const QByteArray &path) const;

    QTcpServer _server;
    QHash<QByteArray, ScriptedResponse> _responses;
    Handler _handler;
    QList<RecordedRequest> _requests;
    int _interval = 5;
    int _open = 0;
};

} // namespace ParvelloTest
