// One running copy per user data folder: a second copy (a child process of
// this test) is refused and brings the first to the front; the folder is free
// again once the first copy ends, also when it crashed.
#include "testsupport.h"
#include "utils/singleinstance.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Child: exit code 0 when it became the one copy, 1 when another holds the
// folder. With "hold", it keeps the folder until its stdin closes.
int claimChild(const QString &folder, bool hold)
{
    int argc = 1;
    char name[] = "claim";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    SingleInstance instance(folder);
    if (!instance.claim())
        return 1;
    if (hold) {
        std::fputs("claimed\n", stdout);
        std::fflush(stdout);
        while (std::fgetc(stdin) != EOF) {
        }
    }
    return 0;
}

int runClaim(const QString &folder)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--claim"), folder});
    if (!child.waitForFinished(20000))
        return -1;
    return child.exitCode();
}

} // namespace

class TestSingleInstance final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void secondCopyIsRefusedAndActivatesTheFirst();
    void folderIsFreeAfterTheFirstEnds();
    void crashedCopyDoesNotBlock();
};

void TestSingleInstance::secondCopyIsRefusedAndActivatesTheFirst()
{
    QTemporaryDir dir;
    SingleInstance first(dir.path());
    QVERIFY(first.claim());
    QSignalSpy activated(&first, &SingleInstance::activationRequested);
    QProcess second;
    second.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--claim"), dir.path()});
    QVERIFY(activated.wait(20000));
    QVERIFY(second.state() == QProcess::NotRunning || second.waitForFinished(20000));
    QCOMPARE(second.exitCode(), 1);
    // Another folder is another user's (or portable) copy: no conflict.
    QTemporaryDir other;
    QCOMPARE(runClaim(other.path()), 0);
}

void TestSingleInstance::folderIsFreeAfterTheFirstEnds()
{
    QTemporaryDir dir;
    {
        SingleInstance first(dir.path());
        QVERIFY(first.claim());
        QCOMPARE(runClaim(dir.path()), 1);
    }
    QCOMPARE(runClaim(dir.path()), 0);
}

void TestSingleInstance::crashedCopyDoesNotBlock()
{
    QTemporaryDir dir;
    QProcess holder;
    holder.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--claim-and-hold"), dir.path()});
    QVERIFY(holder.waitForStarted(20000));
    while (!holder.canReadLine() && holder.state() == QProcess::Running)
        holder.waitForReadyRead(20000);
    QCOMPARE(holder.readLine().trimmed(), QByteArray("claimed"));
    SingleInstance instance(dir.path());
    QVERIFY(!instance.claim());
    holder.kill();
    holder.waitForFinished(20000);
    // The lock file is left behind, but its process is gone.
    QVERIFY(QFile::exists(instance.lockFilePath()));
    QVERIFY(instance.claim());
}

int main(int argc, char **argv)
{
    if (argc == 3 && (qstrcmp(argv[1], "--claim") == 0 || qstrcmp(argv[1], "--claim-and-hold") == 0))
        return claimChild(QString::fromLocal8Bit(argv[2]), qstrcmp(argv[1], "--claim-and-hold") == 0);
    QCoreApplication app(argc, argv);
    TestSingleInstance test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_singleinstance.moc"
