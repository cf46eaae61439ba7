// The Note record and the time texts of the notebook files: map form in both
// directions, copies, equality, text form, and which time texts are written
// and accepted.
#include "testsupport.h"
#include "models/note.h"
#include "services/databasetime.h"

#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <stdexcept>

namespace {

// Builds a local-time value from its parts, with milliseconds defaulting to zero, so local(2024,
// 1, 2, 3, 4, 5) stands for 03:04:05.000 on 2 January 2024 in whatever zone the machine uses.
QDateTime local(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::LocalTime);
}

// Sets all nine keys of a note's map form: texts for the ids, title, content, tags and both times,
// and a qlonglong for is_folder, the one type the rejection cases accept for it. Both times are
// already in the written form, so toMap of the parsed note can be compared with this map
// unchanged.
QVariantMap fullMap()
{
    return {
        {QStringLiteral("id"), QStringLiteral("0123456789abcdef0123456789abcdef")},
        {QStringLiteral("title"), QStringLiteral("Plan")},
        {QStringLiteral("content"), QStringLiteral("body")},
        {QStringLiteral("tags"), QStringLiteral("a,b")},
        {QStringLiteral("parent_id"), QStringLiteral("f00")},
        {QStringLiteral("is_folder"), qlonglong(1)},
        {QStringLiteral("notebook_id"), QStringLiteral("Work")},
        {QStringLiteral("created_at"), QStringLiteral("2024-05-01T09:30:12.345")},
        {QStringLiteral("updated_at"), QStringLiteral("2024-05-02T10:00:00.000")},
    };
}

} // namespace

class TestDatabaseNote final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { ParvelloTest::isolate(); }

    // The written form has a fixed width of 23 characters, yyyy-MM-ddTHH:mm:ss.zzz, with
    // milliseconds zero-padded, so a time with no milliseconds ends in ".000".
    void writtenTimeTexts()
    {
        QCOMPARE(DatabaseTime::toText(local(2024, 5, 1, 9, 30, 12, 345)), QStringLiteral("2024-05-01T09:30:12.345"));
        QCOMPARE(DatabaseTime::toText(local(2024, 1, 2, 3, 4, 5)), QStringLiteral("2024-01-02T03:04:05.000"));
        // A UTC time is written as the same instant in local time.
        const QDateTime utc(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);
        // The expected text is built from the same instant after toLocalTime, so the comparison
        // holds in whatever zone the machine runs.
        QCOMPARE(DatabaseTime::toText(utc), utc.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")));

        // Matches either the 23-character form or 26 characters with three microsecond digits
        // after the milliseconds; static, so the pattern is compiled once.
        static const QRegularExpression form(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?$)"));
        // Read before nowText is called, so the later comparison can fail only if nowText reports
        // a moment earlier than one already past.
        const QString before = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
        const QString now = DatabaseTime::nowText();
        QVERIFY2(form.match(now).hasMatch(), qPrintable(now));
        // Microseconds, when written, are never "000".
        QVERIFY(now.size() == 23 || !now.endsWith(QLatin1String("000")));
        // Only the first 23 characters are compared, dropping any microseconds. Every field is
        // fixed-width and zero-padded and runs from year down to milliseconds, so text order
        // equals time order: "…12.345" sorts before "…12.346".
        QVERIFY(now.left(23) >= before);
    }

    // Each row pairs an input with the value parse must give; a default-constructed QDateTime
    // marks an input parse must reject. Missing seconds or a missing time become zero, and digits
    // past the third are cut, so ".345678" gives 345 ms, not a rounded value.
    void readTimeTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("expected");

        const QDateTime invalid;
        QTest::newRow("our form") << "2024-05-01T09:30:12.345" << local(2024, 5, 1, 9, 30, 12, 345);
        QTest::newRow("our form with microseconds") << "2024-05-01T09:30:12.345678" << local(2024, 5, 1, 9, 30, 12, 345);
        // The fraction is read as a decimal part of the second, so the single digit ".5" is 500
        // ms, not 5 ms.
        QTest::newRow("one fraction digit") << "2024-05-01T09:30:12.5" << local(2024, 5, 1, 9, 30, 12, 500);
        QTest::newRow("no fraction") << "2024-05-01T09:30:12" << local(2024, 5, 1, 9, 30, 12);
        QTest::newRow("minutes only") << "2024-05-01T09:30" << local(2024, 5, 1, 9, 30, 0);
        QTest::newRow("space separator (SQLite datetime)") << "2024-05-01 09:30:12" << local(2024, 5, 1, 9, 30, 12);
        QTest::newRow("date only") << "2024-05-01" << local(2024, 5, 1, 0, 0, 0);
        QTest::newRow("compact") << "20240501T093012" << local(2024, 5, 1, 9, 30, 12);
        QTest::newRow("UTC Z") << "2024-05-01T09:30:12.345Z"
                               << QDateTime(QDate(2024, 5, 1), QTime(9, 30, 12, 345), Qt::UTC);
        // A positive offset means the clock runs ahead of UTC, so 09:30:12 at +02:00 is 07:30:12
        // UTC; at -0530, five and a half hours are added instead, giving 15:00:12 UTC.
        QTest::newRow("offset +02:00") << "2024-05-01T09:30:12+02:00"
                                       << QDateTime(QDate(2024, 5, 1), QTime(7, 30, 12), Qt::UTC);
        QTest::newRow("offset -0530") << "2024-05-01T09:30:12-0530"
                                      << QDateTime(QDate(2024, 5, 1), QTime(15, 0, 12), Qt::UTC);
        QTest::newRow("empty") << "" << invalid;
        QTest::newRow("words") << "yesterday" << invalid;
        // Fields are checked against the calendar, not only by digit count, so month 13, 30
        // February and hour 25 are refused rather than rolled over into the next month or day.
        QTest::newRow("month 13") << "2024-13-01T00:00:00" << invalid;
        QTest::newRow("February 30") << "2024-02-30T00:00:00" << invalid;
        QTest::newRow("hour 25") << "2024-05-01T25:00:00" << invalid;
        QTest::newRow("mixed separators") << "2024-0501T09:30:12" << invalid;
        QTest::newRow("offset 25 hours") << "2024-05-01T09:30:12+25:00" << invalid;
        // Text after an otherwise valid time rejects the whole input; the valid prefix is not
        // kept.
        QTest::newRow("trailing junk") << "2024-05-01T09:30:12.345 later" << invalid;
        // The "our form" rows use exactly the written shape, so the calendar and digit checks
        // apply to it as well: 30 February, hour 24 and a letter among the digits are refused,
        // while a space in place of the T and a leading space are accepted.
        QTest::newRow("our form, February 30") << "2024-02-30T09:30:12.345" << invalid;
        QTest::newRow("our form, hour 24") << "2024-05-01T24:30:12.345678" << invalid;
        QTest::newRow("our form, letter for a digit") << "2024-05-01T09:3x:12.345" << invalid;
        QTest::newRow("our form, space separator") << "2024-05-01 09:30:12.345678" << local(2024, 5, 1, 9, 30, 12, 345);
        QTest::newRow("our form, leading space") << " 2024-05-01T09:30:12.345" << local(2024, 5, 1, 9, 30, 12, 345);
    }

    // Validity is compared first, and rejection rows return right after it, since an invalid
    // result has no value to compare.
    void readTimeTexts()
    {
        QFETCH(QString, text);
        QFETCH(QDateTime, expected);
        const QDateTime parsed = DatabaseTime::parse(text);
        QCOMPARE(parsed.isValid(), expected.isValid());
        if (!expected.isValid())
            return;
        QCOMPARE(parsed, expected);
        // Whatever the input's zone, the result is local time, so it is
        // written back in the files' own form.
        QCOMPARE(parsed.timeSpec(), Qt::LocalTime);
        // Writing the parsed value and reading it back must give the same value: "09:30:12.345678"
        // parses to 345 ms, is written as ".345" and reads back as 345 ms.
        QCOMPARE(DatabaseTime::parse(DatabaseTime::toText(parsed)), parsed);
    }

    // Optional fields come back wrapped in std::optional, while title and parentId are plain
    // strings and isFolder an int.
    void fromMapReadsEveryField()
    {
        const Note note = Note::fromMap(fullMap());
        QCOMPARE(note.id(), std::optional<QString>(QStringLiteral("0123456789abcdef0123456789abcdef")));
        QCOMPARE(note.title(), QStringLiteral("Plan"));
        QCOMPARE(note.content(), std::optional<QString>(QStringLiteral("body")));
        QCOMPARE(note.tags(), std::optional<QString>(QStringLiteral("a,b")));
        QCOMPARE(note.parentId(), QStringLiteral("f00"));
        QCOMPARE(note.isFolder(), 1);
        QCOMPARE(note.notebookId(), std::optional<QString>(QStringLiteral("Work")));
        QCOMPARE(note.createdAt(), local(2024, 5, 1, 9, 30, 12, 345));
        QCOMPARE(note.updatedAt(), local(2024, 5, 2, 10, 0, 0));

        // The map form gives back the same texts.
        QCOMPARE(note.toMap(), fullMap());
    }

    // Five keys are removed at once; each optional field reads back empty, and a missing parent_id
    // becomes "0", the parent that root items carry.
    void fromMapOptionalKeys()
    {
        QVariantMap map = fullMap();
        for (const char *key : {"id", "content", "tags", "notebook_id", "parent_id"})
            map.remove(QLatin1String(key));
        const Note note = Note::fromMap(map);
        QVERIFY(!note.id());
        QVERIFY(!note.content());
        QVERIFY(!note.tags());
        QVERIFY(!note.notebookId());
        QCOMPARE(note.parentId(), QStringLiteral("0"));

        // Null values, as SQL NULL arrives, count as missing.
        map = fullMap();
        map.insert(QStringLiteral("content"), QVariant());
        map.insert(QStringLiteral("parent_id"), QVariant());
        const Note fromNulls = Note::fromMap(map);
        QVERIFY(!fromNulls.content());
        QCOMPARE(fromNulls.parentId(), QStringLiteral("0"));
        // A null content stays null in the map form instead of turning into an empty string, so
        // empty and absent content stay distinct both ways.
        QVERIFY(!fromNulls.toMap().value(QStringLiteral("content")).isValid());
    }

    // Each row names a key and either removes it or puts a bad value in its place; the value
    // column is ignored when remove is true. Types are checked strictly: the text "1" and the real
    // 1.0 are refused for is_folder, and an integer for created_at, though each could be
    // converted.
    void fromMapRejects_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("remove");

        QTest::newRow("title missing") << "title" << QVariant() << true;
        // Here the key is present but holds a null QVariant, as SQL NULL arrives; it is refused
        // just as a missing title is.
        QTest::newRow("title null") << "title" << QVariant() << false;
        QTest::newRow("title a number") << "title" << QVariant(qlonglong(5)) << false;
        QTest::newRow("is_folder missing") << "is_folder" << QVariant() << true;
        QTest::newRow("is_folder as text") << "is_folder" << QVariant(QStringLiteral("1")) << false;
        QTest::newRow("is_folder a real") << "is_folder" << QVariant(1.0) << false;
        QTest::newRow("created_at not a time") << "created_at" << QVariant(QStringLiteral("soon")) << false;
        QTest::newRow("created_at a number") << "created_at" << QVariant(qlonglong(1714555812)) << false;
        QTest::newRow("updated_at missing") << "updated_at" << QVariant() << true;
        QTest::newRow("id a number") << "id" << QVariant(qlonglong(7)) << false;
    }

    // The conversion must throw std::invalid_argument whose message names the key at fault; if
    // fromMap returns instead, QFAIL ends the slot as a failure.
    void fromMapRejects()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(bool, remove);
        QVariantMap map = fullMap();
        if (remove)
            map.remove(key);
        else
            map.insert(key, value);
        try {
            Note::fromMap(map);
            QFAIL("conversion accepted a bad map");
        } catch (const std::invalid_argument &e) {
            // e.what() is given as the failure text, so a message that names the wrong key shows
            // in the report.
            QVERIFY2(QString::fromUtf8(e.what()).contains(key), e.what());
        }
    }

    void toMapHasAllKeys()
    {
        // Built with id and tags unset and content set to the empty text, to show toMap still
        // writes every key.
        const Note note(Note::Fields{.title = QStringLiteral("New chat"),
                                     .content = QStringLiteral(""),
                                     .parentId = QStringLiteral("0"),
                                     .isFolder = 0,
                                     .createdAt = local(2024, 1, 2, 3, 4, 5, 6),
                                     .updatedAt = local(2024, 1, 2, 3, 4, 5, 6)});
        const QVariantMap map = note.toMap();
        QCOMPARE(QStringList(map.keys()).size(), 9);
        for (const QString &key : Note::mapKeys())
            QVERIFY2(map.contains(key), qPrintable(key));
        // Unset optional fields appear as null QVariants, while the empty content stays the empty
        // text; created_at keeps its 6 ms as ".006".
        QVERIFY(!map.value(QStringLiteral("id")).isValid());
        QVERIFY(!map.value(QStringLiteral("tags")).isValid());
        QCOMPARE(map.value(QStringLiteral("content")), QVariant(QStringLiteral("")));
        QCOMPARE(map.value(QStringLiteral("created_at")), QVariant(QStringLiteral("2024-01-02T03:04:05.006")));
        QCOMPARE(Note::fromMap(map).toMap(), map);
    }

    // copyWith takes a Fields value in which only the named members are set; those replace the
    // note's values and every other field is carried over.
    void copyWithReplacesOnlyTheNamedFields()
    {
        const Note note = Note::fromMap(fullMap());
        const QDateTime later = local(2025, 1, 1, 0, 0, 0);
        const Note copy = note.copyWith({.id = QStringLiteral("new"),
                                         .title = QStringLiteral("Other"),
                                         .content = QStringLiteral("text"),
                                         .parentId = QStringLiteral("p"),
                                         .updatedAt = later});
        QCOMPARE(copy.id(), std::optional<QString>(QStringLiteral("new")));
        QCOMPARE(copy.title(), QStringLiteral("Other"));
        QCOMPARE(copy.content(), std::optional<QString>(QStringLiteral("text")));
        QCOMPARE(copy.parentId(), QStringLiteral("p"));
        QCOMPARE(copy.updatedAt(), later);
        QCOMPARE(copy.createdAt(), note.createdAt());
        QCOMPARE(copy.tags(), note.tags());
        QCOMPARE(copy.isFolder(), note.isFolder());
        QCOMPARE(copy.notebookId(), note.notebookId());

        const Note same = note.copyWith({});
        QCOMPARE(same.toMap(), note.toMap());
    }

    // Equality and qHash depend only on the id, so a renamed copy is equal and hashes alike;
    // inserting a, renamed and other into a QSet leaves two elements.
    void equalityFollowsTheId()
    {
        const Note a = Note::fromMap(fullMap());
        const Note renamed = a.copyWith({.title = QStringLiteral("Renamed")});
        const Note other = a.copyWith({.id = QStringLiteral("ffff")});
        QVERIFY(a == renamed);
        QVERIFY(!(a == other));
        QCOMPARE(qHash(a), qHash(renamed));
        const QSet<Note> set{a, renamed, other};
        QCOMPARE(set.size(), 2);
    }

    // The text form shows only id, title, isFolder and parentId; content, tags, notebookId and the
    // times are left out.
    void textForm()
    {
        const Note note = Note::fromMap(fullMap());
        QCOMPARE(note.toString(), QStringLiteral("Note(id: 0123456789abcdef0123456789abcdef, title: Plan, isFolder: 1, "
                                                 "parentId: f00)"));
        // Titles are taken literally, placeholders included.
        const Note odd(Note::Fields{.title = QStringLiteral("%1 done"), .createdAt = {}, .updatedAt = {}});
        // With no id the text shows "null", and the unset isFolder and parentId show their
        // defaults 0 and "0".
        QCOMPARE(odd.toString(), QStringLiteral("Note(id: null, title: %1 done, isFolder: 0, parentId: 0)"));
    }
};

// QTEST_GUILESS_MAIN provides main with a QCoreApplication, so the slots run without any GUI.
QTEST_GUILESS_MAIN(TestDatabaseNote)
#include "tst_databasenote.moc"
