// The dialogs of the home page: new folder, rename, the two confirmations
// and the folder picker of copy and move.
#pragma once

#include "screens/home/homepageui.h"

#include <QDialog>
#include <QSet>

class QComboBox;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

class NewFolderDialog final : public QDialog
{
    Q_OBJECT

public:
    NewFolderDialog(const NewFolderRequest &request, QWidget *parent = nullptr);
    NewFolderAnswer answer() const;

    QLineEdit *nameField() const { return _name; }
    QComboBox *parentBox() const { return _parent; }

private:
    QLineEdit *_name;
    QComboBox *_parent;
};

class RenameDialog final : public QDialog
{
    Q_OBJECT

public:
    RenameDialog(const QString &title, QWidget *parent = nullptr);
    QString text() const;
    QLineEdit *field() const { return _field; }

private:
    QLineEdit *_field;
};

// A question with a cancel button and a confirm button (red when destructive).
class ConfirmDialog final : public QDialog
{
    Q_OBJECT

public:
    ConfirmDialog(const QString &title, const QString &message, const QString &cancelText, const QString &confirmText,
                  bool destructive, QWidget *parent = nullptr);
};

class FolderPickerDialog final : public QDialog
{
    Q_OBJECT

public:
    FolderPickerDialog(FolderPickerRequest request, QWidget *parent = nullptr);

    std::optional<Note> chosenTarget() const { return _chosen; }
    QPushButton *actionButton() const { return _action; }
    void choose(const Note &target);
    void toggleOpen(const QString &id);
    const QSet<QString> &openSet() const { return _open; }
    // Texts of the rows shown now, root row first (for tests and accessibility).
    QStringList visibleRows() const;

signals:
    void actionRequested(const Note &target);

private:
    void rebuild();
    void addRows(QVBoxLayout *layout, const QString &parentId, int depth);

    FolderPickerRequest _request;
    std::optional<Note> _chosen;
    QSet<QString> _open{QStringLiteral("root")};
    QWidget *_rootRow = nullptr;
    QWidget *_treeHost = nullptr;
    QPushButton *_action;
    QStringList _rows;
};
