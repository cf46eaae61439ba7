/*
 * Opens the dialog, suspends until its finished signal, then schedules its deletion and returns
 * the code.
 */
#include "components/dialogrunner.h"

#include <QCoroSignal>
#include <QDialog>
#include <QPointer>

QCoro::Task<int> runDialog(QDialog *dialog)
{
    QPointer<QDialog> guard(dialog);
    dialog->open();
    const int result = co_await qCoro(dialog, &QDialog::finished);
    if (guard)
        guard->deleteLater();
    co_return result;
}
