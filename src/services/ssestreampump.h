// SseStreamPump: an HttpStreamPump for providers that answer with
// server-sent events. It decodes the body incrementally and hands each
// complete event to handle(); at the end of the body an unterminated last
// line and an open event are still handed out. The derived class says when
// the provider's end mark was seen.
#pragma once

#include "services/httpstreampump.h"
#include "services/ssedecoder.h"

#include <QJsonObject>

#include <optional>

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
    bool replyComplete() const override { return _complete; }

    void markComplete() { _complete = true; }
    // The events decoded but not yet handled wait for the next network
    // piece (or the end of the body) instead of being handled now.
    void deferRest() { _deferred = true; }

    // The event's data as a JSON object; nullopt, with the reason in *why,
    // when it is not valid JSON or not an object.
    static std::optional<QJsonObject> jsonObject(const SseEvent &event, QString *why);

private:
    void handleEvents();

    SseDecoder _decoder;
    bool _complete = false;
    bool _deferred = false;
};
