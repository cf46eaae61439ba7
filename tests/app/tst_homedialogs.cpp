// The copy/move folder picker and the new-folder dialog as a person uses them.
#include "controllers/translationcontroller.h"
#include "models/note.h"
#include "screens/home/homedialogs.h"
#include "testsupport.h"
#include "utils/dependencycontainer.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {

// Builds a folder note from an id, a title and a parent id, with isFolder set to 1. The picker
// tests give top-level folders the parent "0", and the picker then lists them beside the root.
Note folder(const QString &id, const QString &title, const QString &parent)
{
    return Note(Note::Fields{.id = id, .title = title, .parentId = parent, .isFolder = 1});
}

// The root folder: id "root", title "Root Folder", and no parent set. Each picker below gets it
// first in its note list.
Note root()
{
    return Note(Note::Fields{.id = QStringLiteral("root"), .title = QStringLiteral("Root Folder"), .isFolder = 1});
}

} // namespace

class TestHomeDialogs final : public QObject
{
    Q_OBJECT

private slots:
    // The TranslationController is static so the pointer handed to DependencyContainer stays valid
    // after this slot returns and for the whole run. The locale is fixed to US English so texts
    // such as "Copy" and the empty-folder row compare exactly.
    void initTestCase()
    {
        ParvelloTest::isolate();
        // The dialogs' texts in the shipped English locale.
        static TranslationController translations;
        translations.setSystemLocaleForTesting(QLocale(QLocale::English, QLocale::UnitedStates));
        translations.initTranslations();
        DependencyContainer::put(&translations);
    }
    void pickerWithoutFolders();
    void pickerChoosesAndOpensFolders();
    void newFolderAnswer();
};

// With only the root, the picker shows the root and one message row instead of folders. The action
// button is labelled for the mode but stays disabled until a folder is chosen. Choosing the root
// enables it.
void TestHomeDialogs::pickerWithoutFolders()
{
    FolderPickerDialog dialog({FolderPickerMode::Copy, {root()}});
    QCOMPARE(dialog.visibleRows(),
             (QStringList{QStringLiteral("Root Folder"), QStringLiteral("No folders available. Create a folder first.")}));
    QCOMPARE(dialog.actionButton()->text(), QStringLiteral("Copy"));
    QVERIFY(!dialog.actionButton()->isEnabled());
    dialog.choose(root());
    QVERIFY(dialog.actionButton()->isEnabled());
}

void TestHomeDialogs::pickerChoosesAndOpensFolders()
{
    const Note a = folder(QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), QStringLiteral("A"), QStringLiteral("0"));
    const Note a1 = folder(QStringLiteral("a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1"), QStringLiteral("A1"), *a.id());
    const Note b = folder(QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"), QStringLiteral("B"), QStringLiteral("0"));
    FolderPickerDialog dialog({FolderPickerMode::Move, {root(), a, a1, b}});
    // All folders start closed: only the top level shows.
    QCOMPARE(dialog.visibleRows(), (QStringList{QStringLiteral("Root Folder"), QStringLiteral("A"), QStringLiteral("B")}));
    QVERIFY(!dialog.actionButton()->isEnabled());
    // Opening A shows its child A1 indented by two spaces, right under A and before B. A second
    // toggle of the same id closes it again, back to three rows.
    dialog.toggleOpen(*a.id());
    QCOMPARE(dialog.visibleRows(),
             (QStringList{QStringLiteral("Root Folder"), QStringLiteral("A"), QStringLiteral("  A1"), QStringLiteral("B")}));
    dialog.toggleOpen(*a.id());
    QCOMPARE(dialog.visibleRows().size(), 3);

    // The spy is attached before the button is clicked so the emission is counted. Its first
    // argument is the chosen Note, which is compared by id against B.
    QSignalSpy requested(&dialog, &FolderPickerDialog::actionRequested);
    dialog.choose(b);
    QCOMPARE(dialog.actionButton()->text(), QStringLiteral("Move"));
    QVERIFY(dialog.actionButton()->isEnabled());
    QTest::mouseClick(dialog.actionButton(), Qt::LeftButton);
    QCOMPARE(requested.count(), 1);
    QCOMPARE(requested.first().first().value<Note>().id(), b.id());
}

void TestHomeDialogs::newFolderAnswer()
{
    // initialParent is an index into parents: 1 selects ("f", "Work"), so the first answer carries
    // parentId "f". The answer is read from the widgets, so editing the field and moving the box
    // to index 0 gives "Trips" and "0".
    NewFolderRequest request;
    request.initialName = QStringLiteral("New Folder");
    request.parents = {{QStringLiteral("0"), QStringLiteral("Root Folder")}, {QStringLiteral("f"), QStringLiteral("Work")}};
    request.initialParent = 1;
    NewFolderDialog dialog(request);
    QCOMPARE(dialog.answer().name, QStringLiteral("New Folder"));
    QCOMPARE(dialog.answer().parentId, QStringLiteral("f"));
    dialog.nameField()->setText(QStringLiteral("Trips"));
    dialog.parentBox()->setCurrentIndex(0);
    QCOMPARE(dialog.answer().name, QStringLiteral("Trips"));
    QCOMPARE(dialog.answer().parentId, QStringLiteral("0"));
}

QTEST_MAIN(TestHomeDialogs)
#include "tst_homedialogs.moc"
