#include <QTest>
class TestAppSetting : public QObject { Q_OBJECT private slots: void placeholder() { QVERIFY(true);} };
QTEST_GUILESS_MAIN(TestAppSetting)
#include "tst_appsetting.moc"
