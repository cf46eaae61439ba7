// Waiting for a dialog from a coroutine.
#pragma once

#include <QCoroTask>

class QDialog;

// Opens a dialog window-modally and waits until it is closed; the dialog is
// deleted afterwards. Returns its result code (QDialog::Accepted or
// Rejected). UI thread only.
QCoro::Task<int> runDialog(QDialog *dialog);
