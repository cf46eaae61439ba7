/*
 * Holds the config registry and the defaults it falls back on. Each shared default (heading
 * dividers, heading configs per level, getter fallbacks) is a function-local static, built once on
 * first use and then handed out by reference or shared pointer. Lookups go by tag text in the hash
 * filled by the constructor, and a type check decides whether the stored entry or the default is
 * returned. The code wrapper's header height is derived from font metrics at call time.
 */
#include "markdown/config/markdownconfig.h"

#include <QFont>
#include <QFontMetricsF>

namespace Markdown {

QString tagName(MarkdownTag tag)
{
    // The order must follow the MarkdownTag enumerators, since the enum's integer value is the
    // index.
    static const char *const names[] = {"h1", "h2", "h3", "h4", "h5", "h6", "p", "pre",
                                        "code", "blockquote", "li", "table", "a", "img", "hr", "input"};
    return QString::fromLatin1(names[int(tag)]);
}

const HeadingDivider &HeadingDivider::h1()
{
    // Only the space is given: the colour and the 1.0 height are the struct's defaults.
    static const HeadingDivider d{4.8};
    return d;
}

const HeadingDivider &HeadingDivider::h2()
{
    static const HeadingDivider d{3.6};
    return d;
}

const HeadingDivider &HeadingDivider::h3()
{
    static const HeadingDivider d{2.4};
    return d;
}

HeadingDivider HeadingDivider::copy(const QColor &c) const
{
    // Height goes back to 1.0 even when this divider's was different.
    return HeadingDivider{space, c.isValid() ? c : color, 1.0};
}

HeadingConfig::HeadingConfig(int level, TextStyle style, std::optional<HeadingDivider> divider)
    : _level(level), _style(std::move(style)), _divider(std::move(divider))
{
}

QString HeadingConfig::tag() const
{
    // The level is used as stored, without clamping.
    return QStringLiteral("h%1").arg(_level);
}

std::shared_ptr<const HeadingConfig> HeadingConfig::defaults(int level)
{
    static const std::shared_ptr<const HeadingConfig> all[6] = {
        std::make_shared<HeadingConfig>(1, TextStyle{.fontSize = 32.0, .fontWeight = 700, .lineHeight = 1.25},
                                        HeadingDivider::h1()),
        std::make_shared<HeadingConfig>(2, TextStyle{.fontSize = 24.0, .fontWeight = 700, .lineHeight = 1.25},
                                        HeadingDivider::h2()),
        std::make_shared<HeadingConfig>(3, TextStyle{.fontSize = 20.0, .fontWeight = 700, .lineHeight = 1.25},
                                        HeadingDivider::h3()),
        std::make_shared<HeadingConfig>(4, TextStyle{.fontSize = 16.0, .fontWeight = 700, .lineHeight = 1.25},
                                        std::nullopt),
        std::make_shared<HeadingConfig>(5, TextStyle{.fontSize = 16.0, .fontWeight = 700, .lineHeight = 1.25},
                                        std::nullopt),
        std::make_shared<HeadingConfig>(6, TextStyle{.fontSize = 16.0, .fontWeight = 700, .lineHeight = 1.25},
                                        std::nullopt),
    };
    // Out-of-range levels are pinned, so 0 gives h1's config and 9 gives h6's.
    return all[std::clamp(level, 1, 6) - 1];
}

double CodeWrapper::headerHeight() const
{
    QFont font;
    font.setPixelSize(qRound(labelSize));
    font.setWeight(QFont::Bold);
    // With labelSize 12, headerPaddingV 8 and iconSize 18, a label line under 20 px tall gives 2 *
    // 8 + 20 = 36.
    return 2 * headerPaddingV + std::max(QFontMetricsF(font).height(), iconSize + 2);
}

MarkdownConfig::MarkdownConfig(const QList<std::shared_ptr<const WidgetConfig>> &configs)
{
    for (const auto &c : configs) {
        // Null entries are dropped. A later config with the same tag overwrites the earlier one in
        // the hash.
        if (c)
            _configs.insert(c->tag(), c);
    }
}

template<class T>
std::shared_ptr<const T> MarkdownConfig::get(const QString &tag, const std::shared_ptr<const T> &fallback) const
{
    // The cast yields null both for a missing tag and for an entry of another type, so either case
    // returns the fallback.
    if (auto found = std::dynamic_pointer_cast<const T>(_configs.value(tag)))
        return found;
    return fallback;
}

// Each getter's fallback is a default-constructed config, shared by every MarkdownConfig.
#define PARVELLO_CONFIG_GETTER(Type, name, tagText)                                                                    \
    std::shared_ptr<const Type> MarkdownConfig::name() const                                                           \
    {                                                                                                                  \
        static const std::shared_ptr<const Type> fallback = std::make_shared<Type>();                                  \
        return get<Type>(QStringLiteral(tagText), fallback);                                                           \
    }

PARVELLO_CONFIG_GETTER(PConfig, p, "p")
PARVELLO_CONFIG_GETTER(PreConfig, pre, "pre")
PARVELLO_CONFIG_GETTER(CodeConfig, code, "code")
PARVELLO_CONFIG_GETTER(BlockquoteConfig, blockquote, "blockquote")
PARVELLO_CONFIG_GETTER(ListConfig, li, "li")
PARVELLO_CONFIG_GETTER(TableConfig, table, "table")
PARVELLO_CONFIG_GETTER(LinkConfig, a, "a")
PARVELLO_CONFIG_GETTER(ImgConfig, img, "img")
PARVELLO_CONFIG_GETTER(HrConfig, hr, "hr")
PARVELLO_CONFIG_GETTER(CheckBoxConfig, input, "input")
#undef PARVELLO_CONFIG_GETTER

std::shared_ptr<const HeadingConfig> MarkdownConfig::heading(int level) const
{
    // The lookup key comes from the clamped default, so it is always one of "h1" to "h6".
    const auto fallback = HeadingConfig::defaults(level);
    auto found = get<HeadingConfig>(fallback->tag(), fallback);
    // A HeadingConfig registered under "h2" but made for level 3 is still h2's.
    return found;
}

} // namespace Markdown
