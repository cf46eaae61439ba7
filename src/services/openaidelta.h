// The piece of text one event of an OpenAI-compatible stream carries, read
// straight from the event's JSON text without building a document.
//
// Nearly every event of such a stream looks like
//   {"id":"…","object":"chat.completion.chunk","choices":[{"index":0,
//    "delta":{"content":"…"},"finish_reason":null}]}
// and a reply brings thousands of them; a QJsonDocument for each costs more
// than everything else the program does with the piece. readOpenAIDelta()
// answers only when its answer is the one a full parse gives (the text is
// valid JSON by the rules QJsonDocument applies, with no member that needs
// a closer look); otherwise it answers nullopt and the caller parses the
// event in full. Nullopt comes for: an "error" member, a key given twice
// among those read, a key with escapes, text outside ASCII, an escape of a
// UTF-16 surrogate, nesting deeper than a few levels, and anything that is
// not valid JSON.
#pragma once

#include <QByteArrayView>
#include <QString>

#include <optional>

struct OpenAIDelta
{
    // choices[0].delta.content when it is a string, else "".
    QString content;
    // choices[0].finish_reason is a non-empty string.
    bool finished = false;
};

std::optional<OpenAIDelta> readOpenAIDelta(QByteArrayView json);
