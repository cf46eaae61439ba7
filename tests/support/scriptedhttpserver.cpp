/*
 * Runs a small HTTP/1.1 server on localhost that records each request and answers it from a script
 * or from a handler. onConnection gives each socket a Connection holding its unread bytes; onData
 * waits until the headers and the Content-Length body are complete, records the request, then
 * picks the scripted response with the longest matching path prefix, else the handler's answer,
 * else a 404 with {}. respond writes the head, and writeNext sends the pieces one per timer tick
 * of _interval, then ends with a close, a reset or a hang.
 */
#include "scriptedhttpserver.h"

#include <QJsonObject>
#include <QTcpSocket>
#include <QSet>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace ParvelloTest {

// Deleted by the disconnected handler, which also schedules the socket's deletion.
struct ScriptedHttpServer::Connection
{
    QTcpSocket *socket;
    QByteArray buffer;
};

// "/a?b=1" gives "/a"; a target without '?' is returned whole.
QByteArray RecordedRequest::path() const
{
    const qsizetype question = target.indexOf('?');
    return question < 0 ? target : target.left(question);
}

QUrlQuery RecordedRequest::query() const
{
    const qsizetype question = target.indexOf('?');
    return question < 0 ? QUrlQuery() : QUrlQuery(QString::fromUtf8(target.mid(question + 1)));
}

// Returns the first header whose name matches case-insensitively, or an empty array when none
// does.
QByteArray RecordedRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

bool RecordedRequest::hasHeader(const QByteArray &name) const
{
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// An empty body, invalid JSON or a JSON array all yield an empty object.
QJsonObject RecordedRequest::json() const
{
    return QJsonDocument::fromJson(body).object();
}

ScriptedResponse ScriptedResponse::stream(QList<QByteArray> pieces, int status)
{
    ScriptedResponse response;
    response.status = status;
    response.pieces = std::move(pieces);
    return response;
}

// Length framing, so respond sends a Content-Length equal to the body size.
ScriptedResponse ScriptedResponse::json(const QByteArray &body, int status)
{
    ScriptedResponse response;
    response.status = status;
    response.contentType = "application/json";
    response.pieces = {body};
    response.framing = Framing::Length;
    return response;
}

ScriptedResponse ScriptedResponse::silent()
{
    ScriptedResponse response;
    // With answer false, onData records the request and sends nothing, leaving the client waiting.
    response.answer = false;
    return response;
}

ScriptedHttpServer::ScriptedHttpServer(QObject *parent)
    : QObject(parent)
{
    connect(&_server, &QTcpServer::newConnection, this, &ScriptedHttpServer::onConnection);
}

ScriptedHttpServer::~ScriptedHttpServer() = default;

bool ScriptedHttpServer::listen()
{
    // Never a port an earlier server of this process had: a client may still
    // hold a kept-alive connection to it that it has not yet seen closed, and
    // would send the next request into that dead connection.
    static QSet<quint16> used;
    // Port 0 lets the system pick; a port this process has used before is closed and tried again,
    // up to 50 times. A failed listen returns false at once.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (!_server.listen(QHostAddress::LocalHost, 0))
            return false;
        if (!used.contains(_server.serverPort())) {
            used.insert(_server.serverPort());
            return true;
        }
        _server.close();
    }
    return false;
}

QString ScriptedHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort());
}

void ScriptedHttpServer::setResponse(const QByteArray &pathPrefix, const ScriptedResponse &response)
{
    _responses.insert(pathPrefix, response);
}

// Longest prefix wins: with "/auth" and "/auth/v1/token" scripted, the path "/auth/v1/token" picks
// the second (length 14 over 5).
const ScriptedResponse *ScriptedHttpServer::scriptedFor(const QByteArray &path) const
{
    const ScriptedResponse *best = nullptr;
    qsizetype bestLength = -1;
    for (auto it = _responses.cbegin(); it != _responses.cend(); ++it) {
        if (path.startsWith(it.key()) && it.key().size() > bestLength) {
            best = &it.value();
            bestLength = it.key().size();
        }
    }
    return best;
}

void ScriptedHttpServer::onConnection()
{
    // Takes every pending connection; _open counts the ones not yet disconnected.
    while (QTcpSocket *socket = _server.nextPendingConnection()) {
        ++_open;
        auto *connection = new Connection{socket, {}};
        connect(socket, &QTcpSocket::readyRead, this, [this, connection] { onData(connection); });
        connect(socket, &QTcpSocket::disconnected, this, [this, connection] {
            --_open;
            connection->socket->deleteLater();
            delete connection;
            Q_EMIT connectionClosed();
        });
    }
}

void ScriptedHttpServer::onData(Connection *connection)
{
    connection->buffer.append(connection->socket->readAll());
    const qsizetype headerEnd = connection->buffer.indexOf("\r\n\r\n");
    // Returns to wait for more data until the blank line that ends the head has arrived.
    if (headerEnd < 0)
        return;
    // Lines are split on '\n' and trimmed, which removes each line's '\r'; header lines without
    // ':' are skipped.
    const QList<QByteArray> lines = connection->buffer.left(headerEnd).split('\n');
    RecordedRequest request;
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon < 0)
            continue;
        const QByteArray name = lines[i].left(colon).trimmed();
        const QByteArray value = lines[i].mid(colon + 1).trimmed();
        request.headers.append({name, value});
        if (name.compare("content-length", Qt::CaseInsensitive) == 0)
            length = value.toLongLong();
    }
    // With the head ending at 100 and Content-Length 20, 124 bytes are needed; with fewer, nothing
    // is removed from the buffer and the request is parsed again on the next read.
    if (connection->buffer.size() < headerEnd + 4 + length)
        return;
    request.body = connection->buffer.mid(headerEnd + 4, length);
    // Removing exactly this request's bytes keeps any bytes that follow for the next request.
    connection->buffer.remove(0, headerEnd + 4 + length);
    // Recorded before a response is chosen, so silent and scripted requests also appear in
    // requests().
    _requests.append(request);
    static const ScriptedResponse notFound = ScriptedResponse::json("{}", 404);
    std::optional<ScriptedResponse> handled;
    const ScriptedResponse *scripted = scriptedFor(request.path());
    // The handler is asked only when no scripted prefix matches.
    if (!scripted && _handler)
        handled = _handler(request);
    const ScriptedResponse &response = scripted ? *scripted : handled ? *handled : notFound;
    // requestReceived is emitted before any byte of the response is written.
    Q_EMIT requestReceived();
    if (response.answer)
        respond(connection, response);
}

void ScriptedHttpServer::respond(Connection *connection, const ScriptedResponse &response)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " Scripted\r\n";
    head += "Content-Type: " + response.contentType + "\r\n";
    for (const auto &[name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    switch (response.framing) {
    case ScriptedResponse::Framing::Chunked:
        head += "Transfer-Encoding: chunked\r\n";
        break;
    case ScriptedResponse::Framing::Length: {
        qsizetype total = 0;
        for (const QByteArray &piece : response.pieces)
            total += piece.size();
        head += "Content-Length: " + QByteArray::number(total) + "\r\n";
        break;
    }
    case ScriptedResponse::Framing::UntilClose:
        head += "Connection: close\r\n";
        break;
    }
    head += "\r\n";
    connection->socket->write(head);
    // The head is flushed before the first piece, so a client sees the status even when the body
    // is delayed or never comes.
    connection->socket->flush();
    writeNext(connection->socket, response, 0);
}

// The socket is held as a QPointer and the response by value, so each queued call notices a
// deleted socket and keeps its own copy of the pieces.
void ScriptedHttpServer::writeNext(QPointer<QTcpSocket> socket, ScriptedResponse response, int index)
{
    if (!socket)
        return;
    if (index < response.pieces.size()) {
        const QByteArray &piece = response.pieces[index];
        if (response.framing == ScriptedResponse::Framing::Chunked) {
            // A zero-size chunk would end a chunked body, so empty pieces are skipped; "hello"
            // goes out as "5\r\nhello\r\n", and a 26-byte piece gets the size "1a".
            if (!piece.isEmpty())
                socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
        } else {
            socket->write(piece);
        }
        socket->flush();
        Q_EMIT pieceWritten(index);
        // Piece n+1 follows piece n after _interval milliseconds.
        QTimer::singleShot(_interval, this,
                           [this, socket, response, index] { writeNext(socket, response, index + 1); });
        return;
    }
    switch (response.ending) {
    // Chunked responses get the terminating chunk, until-close responses a disconnect;
    // length-framed ones leave the connection open for the next request.
    case ScriptedResponse::Ending::Close:
        if (response.framing == ScriptedResponse::Framing::Chunked)
            socket->write("0\r\n\r\n");
        if (response.framing == ScriptedResponse::Framing::UntilClose)
            socket->disconnectFromHost();
        socket->flush();
        break;
    case ScriptedResponse::Ending::Reset: {
#ifdef Q_OS_UNIX
        // A zero linger time makes the close send a reset.
        const struct linger hard = {1, 0};
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
#endif
        // abort closes the connection at once and discards any unsent data.
        socket->abort();
        break;
    }
    // Leaves the socket open with the body unfinished.
    case ScriptedResponse::Ending::Hang:
        break;
    }
}

} // namespace ParvelloTest
