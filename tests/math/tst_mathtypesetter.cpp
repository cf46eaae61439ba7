#include <QTest>
class TestMathTypesetter final : public QObject
{
    Q_OBJECT
private slots:
    void placeholder() {}
};
QTEST_GUILESS_MAIN(TestMathTypesetter)
#include "tst_mathtypesetter.moc"
