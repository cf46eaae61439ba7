#include "services/ssestreampump.h"

SseStreamPump::SseStreamPump(TextStream *stream, QNetworkReply *reply, QString errorPrefix, SseDecoder::Mode mode)
    : HttpStreamPump(stream, reply)
    , _errorPrefix(std::move(errorPrefix))
    , _decoder(mode)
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

QString SseStreamPump::httpErrorText(int status, const QByteArray &body) const
{
    return _errorPrefix + defaultHttpErrorText(status, body);
}

QString SseStreamPump::networkErrorText(const QString &description) const
{
    return _errorPrefix + description;
}

void SseStreamPump::handleEvents()
{
    while (isRunning()) {
        const std::optional<SseEvent> event = _decoder.next();
        if (!event)
            return;
        handle(*event);
    }
}
