// Settings of the Markdown view, per tag: a registry from tag name to one
// immutable WidgetConfig, with the defaults of every configurable tag. A later
// entry with the same tag replaces an earlier one; an entry of the wrong kind
// for its tag is ignored in favour of the default.
//
// Colours given here are the light theme's. The chat panel registers the
// dark theme's matching roles in dark mode (see chatMarkdownConfig), so no
// text is drawn in a colour close to its background.
#pragma once

#include "markdown/config/textstyle.h"

#include <QColor>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace Markdown {

enum class MarkdownTag { h1, h2, h3, h4, h5, h6, p, pre, code, blockquote, li, table, a, img, hr, input };
QString tagName(MarkdownTag tag);

class WidgetConfig
{
public:
    virtual ~WidgetConfig() = default;
    virtual QString tag() const = 0;
};

// The rule under a level 1-3 heading: space above it, colour, height (px).
struct HeadingDivider
{
    double space = 0;
    QColor color = QColor::fromRgba(0xFFD7DDE3);
    double height = 1.0;

    static const HeadingDivider &h1();
    static const HeadingDivider &h2();
    static const HeadingDivider &h3();
    // Same space, the given colour (the divider's own when invalid), 1.0 tall.
    HeadingDivider copy(const QColor &color = QColor()) const;
};

class HeadingConfig : public WidgetConfig
{
public:
    HeadingConfig(int level, TextStyle style, std::optional<HeadingDivider> divider);
    QString tag() const override;
    int level() const { return _level; }
    const TextStyle &style() const { return _style; }
    const std::optional<HeadingDivider> &divider() const { return _divider; }
    // Padding around a heading that has a rule.
    static constexpr double paddingTop = 8;
    static constexpr double paddingBottom = 4;
    // The default configuration of a level (1..6).
    static std::shared_ptr<const HeadingConfig> defaults(int level);

private:
    int _level;
    TextStyle _style;
    std::optional<HeadingDivider> _divider;
};

class PConfig final : public WidgetConfig
{
public:
    TextStyle textStyle{.fontSize = 16.0};
    QString tag() const override { return QStringLiteral("p"); }
};

class CodeConfig final : public WidgetConfig
{
public:
    TextStyle style{.background = QColor::fromRgba(0xCCEFF1F3)};
    QString tag() const override { return QStringLiteral("code"); }
};

class LinkConfig final : public WidgetConfig
{
public:
    TextStyle style{.color = QColor::fromRgba(0xFF0969DA), .underline = true};
    QString tag() const override { return QStringLiteral("a"); }
};

class BlockquoteConfig final : public WidgetConfig
{
public:
    QColor sideColor = QColor::fromRgba(0xFFD0D7DE);
    QColor textColor = QColor::fromRgba(0xFF57606A);
    double sideWidth = 4.0;
    double paddingLeft = 16, paddingTop = 2, paddingRight = 0, paddingBottom = 2;
    double marginTop = 8, marginBottom = 8;
    QString tag() const override { return QStringLiteral("blockquote"); }
};

class ListConfig final : public WidgetConfig
{
public:
    double markerWidth = 32.0;
    double itemSpacing = 4.0;
    QString tag() const override { return QStringLiteral("li"); }
};

class TableConfig final : public WidgetConfig
{
public:
    double headPaddingH = 8, headPaddingV = 4;
    double bodyPaddingH = 8, bodyPaddingV = 4;
    // Border when the table's parent style has no colour.
    QColor borderColor = QColor::fromRgba(0xFF9E9E9E);
    double borderWidth = 1.0;
    QString tag() const override { return QStringLiteral("table"); }
};

class HrConfig final : public WidgetConfig
{
public:
    double height = 2.0;
    QColor color = QColor::fromRgba(0xFFD0D7DE);
    QString tag() const override { return QStringLiteral("hr"); }
};

// The frame the chat panel puts around every code block: a header with the
// language name and a copy button, and a monospaced body.
struct CodeWrapper
{
    bool dark = false;
    QColor frameFill;
    QColor frameBorder;  // invalid: no border
    QColor headerFill;
    QColor headerBorder; // invalid: none
    QColor foreground;
    double radius = 8;
    double headerPaddingH = 16, headerPaddingV = 8;
    double labelSize = 12.0;
    double iconSize = 18.0;
    double bodyPadding = 16;
    TextStyle bodyStyle;  // foreground, 14, line height 1.5, monospace
    QString copyToolTip;
    QString language;     // shown in the header
    QString code;         // put on the clipboard, untrimmed

    // Header height: padding, the label's line (or the icon), padding.
    double headerHeight() const;
    bool operator==(const CodeWrapper &other) const = default;
};

class PreConfig final : public WidgetConfig
{
public:
    double padding = 16;
    QColor fill = QColor::fromRgba(0xFFEFF1F3);
    double radius = 8;
    double marginTop = 8, marginBottom = 8;
    TextStyle textStyle{.fontSize = 16.0, .fontFamily = QStringLiteral("monospace")};
    QString language = QStringLiteral("bash");
    // Frames a code block: (code text as parsed, language or "") -> the
    // frame to draw around it. Unset: the plain grey box.
    std::function<std::optional<CodeWrapper>(const QString &code, const QString &language)> wrapper;
    QString tag() const override { return QStringLiteral("pre"); }
};

class ImgConfig final : public WidgetConfig
{
public:
    QString tag() const override { return QStringLiteral("img"); }
};

class CheckBoxConfig final : public WidgetConfig
{
public:
    QString tag() const override { return QStringLiteral("input"); }
};

class MarkdownConfig final
{
public:
    explicit MarkdownConfig(const QList<std::shared_ptr<const WidgetConfig>> &configs = {});

    std::shared_ptr<const HeadingConfig> heading(int level) const;
    std::shared_ptr<const PConfig> p() const;
    std::shared_ptr<const PreConfig> pre() const;
    std::shared_ptr<const CodeConfig> code() const;
    std::shared_ptr<const BlockquoteConfig> blockquote() const;
    std::shared_ptr<const ListConfig> li() const;
    std::shared_ptr<const TableConfig> table() const;
    std::shared_ptr<const LinkConfig> a() const;
    std::shared_ptr<const ImgConfig> img() const;
    std::shared_ptr<const HrConfig> hr() const;
    std::shared_ptr<const CheckBoxConfig> input() const;

    // Colours the Parts leave to the theme: the default text colour, the
    // red of fall-backs, check boxes and list markers; dark mode.
    bool darkMode = false;
    // Two configurations with the same non-empty identity are the same
    // (a view then keeps its blocks when given a new copy).
    QString identity;
    QColor textColor = Qt::black;
    QColor errorColor = QColor::fromRgba(0xFFD32F2F);
    QColor markerColor;  // invalid: the text colour

private:
    template<class T>
    std::shared_ptr<const T> get(const QString &tag, const std::shared_ptr<const T> &fallback) const;

    QHash<QString, std::shared_ptr<const WidgetConfig>> _configs;
};

} // namespace Markdown
