/*
 * Performs one HTTP exchange as a coroutine. A single-shot timer and a download-size watch can
 * each abort the reply, and each records why in an outcome shared with its callback. After the
 * reply finishes, the recorded outcome, a missing status or an oversized body decides the
 * HttpAnswer. Otherwise the answer carries the status and body. The reply is released with
 * deleteLater when the coroutine's frame ends.
 */
#include "services/httpexchange.h"

#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include <QCoroNetworkReply>

#include <memory>

namespace {

struct ReplyDeleter
{
    // Deferred deletion, because the reply may still be inside its own signal emission when the
    // frame ends.
    void operator()(QNetworkReply *reply) const
    {
        if (reply)
            reply->deleteLater();
    }
};

} // namespace

QCoro::Task<HttpAnswer> sendHttp(QNetworkAccessManager *network, QNetworkRequest request, QByteArray verb,
                                 QByteArray body, HttpLimits limits)
{
    // Redirects are not followed: the backend never sends one, and a
    // redirect would carry the headers (with the keys) somewhere else.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    const std::unique_ptr<QNetworkReply, ReplyDeleter> reply(
        network->sendCustomRequest(request, verb, body));

    // Shared with the callbacks below, which may outlive this frame's locals
    // only until the reply is deleted.
    auto state = std::make_shared<HttpAnswer::Outcome>(HttpAnswer::Outcome::Answered);
    QNetworkReply *raw = reply.get();
    QTimer timer;
    timer.setSingleShot(true);
    // Connected with the reply as context, so the callback cannot run after the reply is
    // destroyed; the timer itself lives in this frame.
    QObject::connect(&timer, &QTimer::timeout, raw, [raw, state] {
        *state = HttpAnswer::Outcome::TimedOut;
        raw->abort();
    });
    timer.start(limits.timeoutMs);
    // The Answered check keeps a time-out already recorded from being overwritten. An unknown
    // total comes as -1, so then only the bytes received count.
    QObject::connect(raw, &QNetworkReply::downloadProgress, raw, [raw, state, limits](qint64 received, qint64 total) {
        if (*state == HttpAnswer::Outcome::Answered && (received > limits.maxBodyBytes || total > limits.maxBodyBytes)) {
            *state = HttpAnswer::Outcome::TooLarge;
            raw->abort();
        }
    });

    // A reply that finished synchronously is not awaited.
    if (!raw->isFinished())
        co_await raw;
    timer.stop();

    HttpAnswer answer;
    if (*state == HttpAnswer::Outcome::TimedOut) {
        answer.outcome = HttpAnswer::Outcome::TimedOut;
        // For example, 30000 ms reads "30 seconds" and 1500 ms reads "1.5 seconds".
        answer.error = QStringLiteral("The server did not answer within %1 seconds").arg(limits.timeoutMs / 1000.0);
        co_return answer;
    }
    if (*state == HttpAnswer::Outcome::TooLarge) {
        answer.outcome = HttpAnswer::Outcome::TooLarge;
        answer.error = QStringLiteral("The server's answer is too large");
        co_return answer;
    }
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status means no HTTP response arrived at all, such as a refused connection or a failed
    // name lookup.
    if (!status.isValid()) {
        answer.outcome = HttpAnswer::Outcome::TransportError;
        // Named by its code: Qt's own texts may quote the whole address.
        const char *name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(raw->error());
        answer.error = QStringLiteral("Network error: ") + QString::fromLatin1(name ? name : "unknown");
        co_return answer;
    }
    answer.outcome = HttpAnswer::Outcome::Answered;
    answer.status = status.toInt();
    answer.body = raw->readAll();
    // The size is checked again on the bytes actually read, and an oversized body is dropped
    // rather than returned.
    if (answer.body.size() > limits.maxBodyBytes) {
        answer.outcome = HttpAnswer::Outcome::TooLarge;
        answer.error = QStringLiteral("The server's answer is too large");
        answer.body.clear();
    }
    co_return answer;
}
