// Replacing a small file so that a failure at any step leaves the previous
// file exactly as it was: the new bytes go to a temporary file beside it,
// which is flushed and synced to the disk before it takes the old file's
// place in one rename. Every step is checked; QSaveFile alone does not
// report a failed flush of its last buffered bytes, nor a failed sync.
#pragma once

#include <QByteArray>
#include <QString>

namespace AtomicFile {

// Writes bytes as the new content of path, creating missing parent folders.
// True when the new content is in place; on false, *error says which step
// failed and the old file (or its absence) is unchanged. Any thread.
bool write(const QString &path, const QByteArray &bytes, QString *error = nullptr);

} // namespace AtomicFile
