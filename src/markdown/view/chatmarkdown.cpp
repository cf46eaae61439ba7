/*
 * Builds the chat panel's Markdown configuration from the active theme colours and the translated
 * copy-button text, and caches it in function statics, rebuilding only when those inputs compare
 * unequal. buildConfig always adds a code wrapper for every code block. In dark mode it also adds
 * quote, inline code, table, rule, heading and link settings that take the theme's colours.
 */
#include "markdown/view/chatmarkdown.h"

#include "controllers/themecontroller.h"
#include "utils/apptranslations.h"

#include <optional>

using namespace Markdown;

namespace {

// What the chat's configuration is made from: the theme's colours and the
// copy button's text in the current language.
struct ConfigInputs
{
    ColorScheme colors;
    QString tip;

    // The defaulted comparison covers the whole colour scheme and the tip, and chatMarkdownConfig
    // uses it to decide whether to build again.
    bool operator==(const ConfigInputs &) const = default;
};

MarkdownConfig buildConfig(const ConfigInputs &inputs)
{
    const ColorScheme &c = inputs.colors;
    const bool dark = c.dark;
    const QString &tip = inputs.tip;

    auto pre = std::make_shared<PreConfig>();
    // When the scheme leaves these invalid, the plain surface colours are used instead.
    const QColor surfaceVariant = c.surfaceVariant.isValid() ? c.surfaceVariant : c.surface;
    const QColor onSurfaceVariant = c.onSurfaceVariant.isValid() ? c.onSurfaceVariant : c.onSurface;
    // Captures by value, so the wrapper keeps working after buildConfig returns. It never returns
    // an empty optional, so every code block gets the frame.
    pre->wrapper = [dark, surfaceVariant, onSurfaceVariant, tip](const QString &code, const QString &language) {
        CodeWrapper w;
        w.dark = dark;
        QColor fill = surfaceVariant;
        // In light mode the frame fill is surfaceVariant at half opacity.
        fill.setAlphaF(0.5f);
        w.frameFill = dark ? QColor::fromRgba(0xFF1E1E1E) : fill;
        w.frameBorder = dark ? QColor::fromRgba(0xFF404040) : QColor();
        w.headerFill = dark ? QColor::fromRgba(0xFF2D2D2D) : surfaceVariant;
        w.headerBorder = dark ? QColor::fromRgba(0xFF404040) : QColor();
        w.foreground = dark ? QColor::fromRgba(0xFFD4D4D4) : onSurfaceVariant;
        w.bodyStyle = TextStyle{.fontSize = 14.0,
                                .lineHeight = 1.5,
                                .color = w.foreground,
                                .fontFamily = QStringLiteral("monospace")};
        w.copyToolTip = tip;
        w.language = language;
        w.code = code;
        return std::optional<CodeWrapper>(w);
    };

    QList<std::shared_ptr<const WidgetConfig>> configs{pre};
    if (dark) {
        // The light values of these would sit too close to a dark surface.
        auto quote = std::make_shared<BlockquoteConfig>();
        quote->textColor = c.onSurfaceVariant;
        quote->sideColor = c.outlineVariant;
        auto code = std::make_shared<CodeConfig>();
        code->style.background = c.surfaceContainerHighest;
        auto table = std::make_shared<TableConfig>();
        table->borderColor = c.outline;
        auto hr = std::make_shared<HrConfig>();
        hr->color = c.outlineVariant;
        configs << quote << code << table << hr;
        for (int level = 1; level <= 3; ++level) {
            auto base = HeadingConfig::defaults(level);
            // Headings 1 to 3 keep their default style and divider, with only the divider
            // recoloured to outlineVariant.
            configs << std::make_shared<HeadingConfig>(level, base->style(), base->divider()->copy(c.outlineVariant));
        }
        auto link = std::make_shared<LinkConfig>();
        link->style.color = c.primary;
        configs << link;
    }
    MarkdownConfig config(configs);
    config.darkMode = dark;
    config.textColor = c.onSurface;
    config.errorColor = c.error;
    config.markerColor = c.onSurface;
    // MarkdownWidget::setInputs treats two configurations with equal, non-empty identities as
    // unchanged. This one carries the dark flag, three colour names and the tooltip text.
    config.identity = QStringLiteral("chat/%1/%2/%3/%4/%5")
                          .arg(dark)
                          .arg(c.onSurface.name(), c.primary.name(), c.surfaceVariant.name(), tip);
    return config;
}

} // namespace

MarkdownConfig chatMarkdownConfig()
{
    // Every message item asks for it, and a streaming reply with every new
    // piece: it is made again only when the theme or the language changed.
    static std::optional<ConfigInputs> madeFrom;
    static MarkdownConfig made;
    ConfigInputs inputs{ThemeController::activeColors(),
                        AppTranslations::tr(QStringLiteral("markdown.code_wrapper.copyto_clipboard"))};
    // Rebuilds on the first call, or when the theme colours or the translated tip differ from the
    // cached inputs.
    if (!madeFrom || !(*madeFrom == inputs)) {
        made = buildConfig(inputs);
        madeFrom = std::move(inputs);
    }
    return made;
}

MarkdownGenerator chatMarkdownGenerator()
{
    // Math support comes with a new generator on every call; it is not cached.
    return MarkdownGenerator::withMath();
}
