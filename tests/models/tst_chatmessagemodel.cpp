// The transcript model's stored text: whatever sequence of changes a chat
// goes through (streamed pieces, error replies, deletions, clears, loads),
// the text it gives for a save is byte for byte what serialising the whole
// transcript gives, as the stored text has always been written (the JSON of
// the whole array, through QString, as UTF-8).
#include "models/chatmessagemodel.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The stored text as a full serialisation writes it.
QByteArray fullSerialisation(const ChatMessageModel &model)
{
    return QString::fromUtf8(QJsonDocument(model.toJson()).toJson(QJsonDocument::Compact)).toUtf8();
}

// Texts that JSON writers treat specially.
const QStringList oddTexts = {
    u"plain words"_s,
    u"quotes \" and backslashes \\ and a / slash"_s,
    u"line\nbreaks\r\nand\ttabs \u0001 \u001f \u007f"_s,
    u"東京の天気は晴れです 🎉👍 été"_s,
    QString(QChar(0xD800)) + u"lone surrogates"_s + QChar(0xDC00),
    QString(QChar(0)) + u"a NUL first"_s,
    u"\u2028 line separators \u2029 and <script>&amp;</script>"_s,
    QString(),
};

} // namespace

class TestChatMessageModel final : public QObject
{
    Q_OBJECT

private slots:
    void storedTextEqualsFullSerialisation_data();
    void storedTextEqualsFullSerialisation();
    void changedFromNamesTheFirstChangedRow();
};

void TestChatMessageModel::storedTextEqualsFullSerialisation_data()
{
    QTest::addColumn<QString>("script");
    // Each letter is one change; the stored text is compared after each.
    //   u: a user message   a: an empty assistant message   p: a piece
    //   e: the last message becomes an error reply   d: the first user
    //   message goes (with its reply)   c: clear   l: load a transcript
    //   r: replace a middle message
    //   w: the elements not kept are taken for serialising elsewhere
    //   W: those elements come back and are kept where still valid
    QTest::newRow("a reply streamed in pieces") << u"uapppppppppp"_s;
    QTest::newRow("several exchanges") << u"uappppuappppuapp"_s;
    QTest::newRow("error reply") << u"uapppe"_s;
    QTest::newRow("error before any piece") << u"uae"_s;
    QTest::newRow("deletion then more pieces") << u"uappuappdppp"_s;
    QTest::newRow("clear then a new exchange") << u"uappcuapp"_s;
    QTest::newRow("load then stream") << u"luapppp"_s;
    QTest::newRow("replace in the middle") << u"uappuapprpp"_s;
    QTest::newRow("empty transcript") << u"c"_s;
    QTest::newRow("serialised elsewhere, nothing changed") << u"uauawWpp"_s;
    QTest::newRow("serialised elsewhere while pieces came") << u"uauawppWpp"_s;
    QTest::newRow("serialised elsewhere, a row deleted meanwhile") << u"uauawdWpp"_s;
    QTest::newRow("serialised elsewhere, a reply added meanwhile") << u"uawuaWpp"_s;
    QTest::newRow("serialised elsewhere, cleared meanwhile") << u"uawcWua"_s;
}

void TestChatMessageModel::storedTextEqualsFullSerialisation()
{
    QFETCH(QString, script);
    QRandomGenerator random(42);
    const auto oddText = [&] { return oddTexts.at(random.bounded(int(oddTexts.size()))); };
    ChatMessageModel model;
    QCOMPARE(model.storedJson(), QByteArray("[]"));
    int step = 0;
    ChatMessageModel::PendingJson pending;
    bool waiting = false;
    for (const QChar op : script) {
        switch (op.unicode()) {
        case 'u':
            model.append({.role = u"user"_s, .content = oddText(), .timestamp = 1700000000000 + step});
            break;
        case 'a':
            model.append({.role = u"assistant"_s, .timestamp = 1700000000001, .model = u"m1"_s});
            break;
        case 'p': {
            // Pieces may split a surrogate pair, as a provider's pieces can.
            const QString text = oddText();
            const qsizetype cut = text.isEmpty() ? 0 : random.bounded(int(text.size()));
            model.appendContent(model.size() - 1, QStringView(text).left(cut), u"Model One"_s);
            model.appendContent(model.size() - 1, QStringView(text).mid(cut), u"Model One"_s);
            break;
        }
        case 'e': {
            ChatMessage failed = model.at(model.size() - 1);
            failed.content += u"\n\nError: Failed"_s;
            failed.error = true;
            failed.errorCause = u"Incorrect API key \"sk-…\" provided"_s;
            model.replace(model.size() - 1, failed);
            break;
        }
        case 'd': model.remove(0, 2); break;
        case 'c': model.clear(); break;
        case 'l':
            model.reset(ChatMessage::fromStoredJson(
                R"([{"role":"user","content":"loaded \u00e9"},{"content":"x","role":"assistant","error":true,"errorCause":"c"},3])"));
            break;
        case 'w': pending = model.pendingJson(); break;
        case 'W': model.adoptJson(pending.first, ChatMessageModel::serialise(pending.rows)); break;
        case 'r': {
            ChatMessage middle = model.at(model.size() / 2);
            middle.content = oddText() + u" edited"_s;
            model.replace(model.size() / 2, middle);
            break;
        }
        }
        ++step;
        if (op == u'w')
            waiting = true;
        if (op == u'W')
            waiting = false;
        if (waiting)
            continue;  // asking now would keep the elements before they come back
        const QByteArray stored = model.storedJson();
        QVERIFY2(stored.isValidUtf8(), qPrintable(u"step %1"_s.arg(step)));
        QCOMPARE(stored, fullSerialisation(model));
        // Asked twice without a change: the same text.
        QCOMPARE(model.storedJson(), stored);
    }
}

void TestChatMessageModel::changedFromNamesTheFirstChangedRow()
{
    ChatMessageModel model;
    model.append({.role = u"user"_s, .content = u"q"_s});
    model.append({.role = u"assistant"_s});
    QCOMPARE(model.takeChangedFrom(), 0);
    QCOMPARE(model.takeChangedFrom(), 2);  // nothing since
    model.appendContent(1, u"piece");
    QCOMPARE(model.takeChangedFrom(), 1);
    model.append({.role = u"user"_s, .content = u"q2"_s});
    QCOMPARE(model.takeChangedFrom(), 2);
    // A save that failed gives its row back; a later change further up wins.
    model.restoreChangedFrom(2);
    model.remove(0, 2);
    model.restoreChangedFrom(2);
    QCOMPARE(model.takeChangedFrom(), 0);
    const quint64 before = model.revision();
    model.appendContent(0, u"more");
    QVERIFY(model.revision() != before);
}

QTEST_GUILESS_MAIN(TestChatMessageModel)
#include "tst_chatmessagemodel.moc"
