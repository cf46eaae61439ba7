// The program's line icons (assets/icons/*.svg), drawn in any colour.
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace Icons {

// The named icon in the given colour; an empty icon for an unknown name.
QIcon get(const QString &name, const QColor &color);
QPixmap pixmap(const QString &name, const QColor &color, int size, qreal devicePixelRatio = 1.0);

} // namespace Icons
