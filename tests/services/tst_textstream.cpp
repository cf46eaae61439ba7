// The stream type's contract: nothing before the caller can connect, at most
// one error and then the end, cancel stops everything at once, and relayed
// streams add their prefix and pass a cancel down.
#include "services/textstream.h"
#include "streamcollector.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

class TestTextStream final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void failLaterWaitsForTheEventLoop();
    void nothingAfterTheEnd();
    void cancelEndsAtOnce();
    void relayPrefixesAndCancelsInner();
    void droppingARunningStreamTellsTheProducer();
};

// failLater must not emit during the call itself: no error is seen until collect runs the event
// loop, which then delivers exactly one error, one finished and leaves the state Failed.
void TestTextStream::failLaterWaitsForTheEventLoop()
{
    TextStream stream;
    QSignalSpy errors(&stream, &TextStream::errorOccurred);
    stream.failLater(QStringLiteral("boom"));
    QCOMPARE(errors.count(), 0);
    const ParvelloTest::StreamResult result = ParvelloTest::collect(&stream);
    QCOMPARE(result.errors, QStringList{QStringLiteral("boom")});
    QCOMPARE(result.finishedCount, 1);
    QCOMPARE(stream.state(), TextStream::State::Failed);
}

// After the first terminal event every later call is dropped: the second fail, the piece "b",
// finish and cancel add nothing, so only "a", the first error and one "end" appear, and errorText
// keeps "first".
void TestTextStream::nothingAfterTheEnd()
{
    TextStream stream;
    QStringList seen;
    connect(&stream, &TextStream::pieceReceived, this, [&seen](const QString &piece) { seen << piece; });
    connect(&stream, &TextStream::errorOccurred, this, [&seen](const QString &error) { seen << QStringLiteral("error:") + error; });
    connect(&stream, &TextStream::finished, this, [&seen] { seen << QStringLiteral("end"); });
    stream.addPiece(QStringLiteral("a"));
    stream.fail(QStringLiteral("first"));
    stream.fail(QStringLiteral("second"));
    stream.addPiece(QStringLiteral("b"));
    stream.finish();
    stream.cancel();
    QCOMPARE(seen, (QStringList{QStringLiteral("a"), QStringLiteral("error:first"), QStringLiteral("end")}));
    QCOMPARE(stream.errorText(), QStringLiteral("first"));
}

// cancel on a fresh stream emits cancelled and then finished synchronously and never an error, and
// addPiece or fail afterwards emit nothing more.
void TestTextStream::cancelEndsAtOnce()
{
    TextStream stream;
    QStringList order;
    connect(&stream, &TextStream::cancelled, this, [&order] { order << QStringLiteral("cancelled"); });
    connect(&stream, &TextStream::finished, this, [&order] { order << QStringLiteral("finished"); });
    connect(&stream, &TextStream::errorOccurred, this, [&order] { order << QStringLiteral("error"); });
    stream.cancel();
    QCOMPARE(order, (QStringList{QStringLiteral("cancelled"), QStringLiteral("finished")}));
    QCOMPARE(stream.state(), TextStream::State::Cancelled);
    stream.addPiece(QStringLiteral("late"));
    stream.fail(QStringLiteral("late"));
    QCOMPARE(order.size(), 2);
}

// A piece on inner reaches outer at once, and inner's failure arrives on outer with the prefix put
// in front, "Outer: " + "cause" giving "Outer: cause". In the second half cancelling the outer
// stream cancels inner2 too, and the outer stream reports no error.
void TestTextStream::relayPrefixesAndCancelsInner()
{
    auto *inner = new TextStream;
    TextStream *outer = TextStream::relay(inner, QStringLiteral("Outer: "), this);
    QSignalSpy pieces(outer, &TextStream::pieceReceived);
    inner->addPiece(QStringLiteral("x"));
    QCOMPARE(pieces.count(), 1);
    inner->fail(QStringLiteral("cause"));
    QCOMPARE(outer->errorText(), QStringLiteral("Outer: cause"));
    QCOMPARE(outer->state(), TextStream::State::Failed);

    auto *inner2 = new TextStream;
    QPointer<TextStream> outer2 = TextStream::relay(inner2, QStringLiteral("Outer: "), this);
    QSignalSpy innerCancelled(inner2, &TextStream::cancelled);
    QSignalSpy outerErrors(outer2.data(), &TextStream::errorOccurred);
    outer2->cancel();
    QCOMPARE(innerCancelled.count(), 1);
    QCOMPARE(inner2->state(), TextStream::State::Cancelled);
    QCOMPARE(outer2->state(), TextStream::State::Cancelled);
    QCOMPARE(outerErrors.count(), 0);
    delete outer;
    delete outer2;
}

// Deleting an outer relay that has not yet ended makes its inner stream emit cancelled, which the
// connected flag records.
void TestTextStream::droppingARunningStreamTellsTheProducer()
{
    auto *inner = new TextStream;
    // No parent is given here, so the test deletes outer itself.
    auto *outer = TextStream::relay(inner, QString());
    bool producerTold = false;
    connect(inner, &TextStream::cancelled, this, [&producerTold] { producerTold = true; });
    delete outer;
    QVERIFY(producerTold);
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, so no GUI is needed.
QTEST_GUILESS_MAIN(TestTextStream)
#include "tst_textstream.moc"
