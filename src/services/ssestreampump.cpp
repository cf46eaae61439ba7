/*
 * Pushes each network piece of the reply body through an SseDecoder and hands the decoded events,
 * one at a time, to the derived class's handle(). The loop stops when the pump stops running or
 * the derived class calls deferRest(). After each batch the pump fails if the decoder went over
 * its limit, and otherwise notes progress when complete lines were read.
 */
#include "services/ssestreampump.h"

#include <QJsonDocument>

SseStreamPump::SseStreamPump(TextStream *stream, QNetworkReply *reply, QString errorPrefix, SseDecoder::Mode mode)
    : HttpStreamPump(stream, reply, std::move(errorPrefix))
    , _decoder(mode, limits().maxEventBytes)
{
}

void SseStreamPump::consume(QByteArrayView bytes)
{
    _decoder.append(bytes);
    handleEvents();
}

void SseStreamPump::bodyEnded()
{
    _decoder.finish();
    handleEvents();
}

void SseStreamPump::handleEvents()
{
    // Each call starts undeferred, so events held back by deferRest() are handled with the next
    // piece or at the end of the body.
    _deferred = false;
    const quint64 linesBefore = _decoder.linesSeen();
    while (isRunning() && !_deferred) {
        const std::optional<SseEvent> event = _decoder.next();
        if (!event)
            break;
        handle(*event);
    }
    if (!isRunning())
        return;
    if (_decoder.overLimit()) {
        failEventTooLarge();
        return;
    }
    // Any complete line, a comment included, counts as progress.
    if (_decoder.linesSeen() != linesBefore)
        noteProgress();
}

std::optional<QJsonObject> SseStreamPump::jsonObject(const SseEvent &event, QString *why)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(event.data, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *why = parseError.errorString();
        return std::nullopt;
    }
    if (!document.isObject()) {
        *why = QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    return document.object();
}
