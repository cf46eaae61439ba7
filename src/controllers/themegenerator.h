// Turns a named colour scheme into a complete light or dark colour set with
// Material-style roles. Each scheme is a few seed colours; every role is a
// tone of a palette built from them in CIE LCh, so contrasts follow from
// tone differences (e.g. on-primary against primary) whatever the hue.
#pragma once

#include <QColor>
#include <QPalette>
#include <QString>
#include <QStringList>

struct ColorScheme
{
    bool dark = false;

    QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
    QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    QColor error, onError, errorContainer, onErrorContainer;
    QColor surface, onSurface, surfaceVariant, onSurfaceVariant;
    QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
        surfaceContainerHighest;
    QColor outline, outlineVariant;
    QColor inverseSurface, onInverseSurface, inversePrimary;
    QColor shadow, scrim;

    bool operator==(const ColorScheme &) const = default;

    // Role by its name ("primary", "onSurfaceVariant", "primaryContainer", ...);
    // an invalid colour for an unknown name.
    QColor role(QStringView name) const;
    static QStringList roleNames();

    // A widget palette drawn from the roles.
    QPalette toPalette() const;
};

class ThemeGenerator final
{
public:
    ThemeGenerator() = delete;

    // The schemes the user can pick, in display order, followed by "custom".
    static const QStringList &schemeNames();
    static bool isKnownScheme(const QString &name);

    // Colours of the named scheme; unknown names give "greenM3".
    static ColorScheme generate(const QString &scheme, bool dark);

    // The colour of a tone (0 black .. 100 white) at the given hue (degrees)
    // and chroma, reduced in chroma until it fits sRGB.
    static QColor tone(double hue, double chroma, double tone);
};
