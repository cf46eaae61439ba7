// SseStreamPump: an HttpStreamPump for providers that answer with
// server-sent events. It decodes the body incrementally and hands each
// complete event to handle(); every error text starts with the provider's
// prefix. The derived class says when the provider's end mark was seen.
#pragma once

#include "services/httpstreampump.h"
#include "services/ssedecoder.h"

class SseStreamPump : public HttpStreamPump
{
public:
    SseStreamPump(TextStream *stream, QNetworkReply *reply, QString errorPrefix,
                  SseDecoder::Mode mode = SseDecoder::Mode::Events);

protected:
    // One complete event, in order. Runs only while the stream is running.
    virtual void handle(const SseEvent &event) = 0;

    void consume(QByteArrayView bytes) override;
    void bodyEnded() override;
    QString httpErrorText(int status, const QByteArray &body) const override;
    QString networkErrorText(const QString &description) const override;
    bool replyComplete() const override { return _complete; }

    void markComplete() { _complete = true; }

private:
    void handleEvents();

    QString _errorPrefix;
    SseDecoder _decoder;
    bool _complete = false;
};
