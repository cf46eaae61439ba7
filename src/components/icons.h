// The program's line icons (assets/icons/*.svg), drawn in any colour.
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace Icons {

// The named icon in the given colour; an empty icon for an unknown name.
// An invalid colour keeps the icon's own colours (the program's logo).
QIcon get(const QString &name, const QColor &color);
QPixmap pixmap(const QString &name, const QColor &color, int size, qreal devicePixelRatio = 1.0);

// Start-up: the icons a window draws first are rendered on a helper thread
// while the window is built. The list is what the last start drew before
// its first frame, kept in `listFile`.
//
// prepareFromList() reads the list and renders those icons (any thread, at
// most once per run); pixmap() takes a prepared icon instead of rendering
// it again. rememberForNextStart() writes the icons drawn since the program
// started to `listFile` (when they differ from the list read) and stops
// noting them; call it on the UI thread once the first frame is drawn.
void prepareFromList(const QString &listFile);
void rememberForNextStart(const QString &listFile);
// Where the program keeps that list.
QString startListFile();

} // namespace Icons
