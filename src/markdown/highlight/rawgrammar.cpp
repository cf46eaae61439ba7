// Reading a grammar's JSON into RawGrammar. Keys whose values have the wrong
// type are ignored, as the editors do with them. The packer writes the order
// of the "injections" keys into "$injectionOrder", since the JSON object
// reader here does not keep key order and the order decides ties.
#include "rawgrammar.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace Highlight {

namespace {

// Builds RawRule nodes into the grammar's deque, which keeps earlier nodes at fixed addresses as
// new ones are added. The nesting depth is passed down through every recursive call.
class Reader
{
public:
    explicit Reader(RawGrammar &g)
        : _g(g)
    {
    }

    const RawRule *rule(const QJsonObject &o, int depth)
    {
        // The node is appended before the depth check, so every call returns a usable node. Below
        // depth 200 the node stays empty, which cuts off deeper nesting.
        RawRule &r = _g.nodes.emplace_back();
        if (depth > 200)
            return &r;
        auto text = [&](const char *key) -> std::optional<QString> {
            const QJsonValue v = o.value(QLatin1StringView(key));
            if (v.isString())
                return v.toString();
            return std::nullopt;
        };
        // The editors treat an empty name as no name.
        r.name = text("name");
        if (r.name && r.name->isEmpty())
            r.name.reset();
        r.contentName = text("contentName");
        if (r.contentName && r.contentName->isEmpty())
            r.contentName.reset();
        r.match = text("match");
        r.begin = text("begin");
        r.end = text("end");
        r.whilePattern = text("while");
        // A missing or non-string include gives an empty string rather than no value.
        r.include = o.value(QLatin1StringView("include")).toString();
        r.captures = captures(o.value(QLatin1StringView("captures")), depth);
        r.beginCaptures = captures(o.value(QLatin1StringView("beginCaptures")), depth);
        r.endCaptures = captures(o.value(QLatin1StringView("endCaptures")), depth);
        r.whileCaptures = captures(o.value(QLatin1StringView("whileCaptures")), depth);
        const QJsonValue pats = o.value(QLatin1StringView("patterns"));
        if (pats.isArray())
            r.patterns = patterns(pats.toArray(), depth);
        const QJsonValue repo = o.value(QLatin1StringView("repository"));
        if (repo.isObject()) {
            r.repository = std::make_unique<RawRepository>();
            repository(repo.toObject(), *r.repository, depth);
        }
        const QJsonValue last = o.value(QLatin1StringView("applyEndPatternLast"));
        // Accepts true or any nonzero number; every other value means false.
        r.applyEndPatternLast = last.isBool() ? last.toBool() : (last.isDouble() && last.toDouble() != 0);
        return &r;
    }

    // Entries that are not objects are dropped, so positions in the result need not match the JSON
    // array.
    std::vector<const RawRule *> patterns(const QJsonArray &a, int depth)
    {
        std::vector<const RawRule *> out;
        out.reserve(size_t(a.size()));
        for (const QJsonValue &v : a) {
            if (v.isObject())
                out.push_back(rule(v.toObject(), depth + 1));
        }
        return out;
    }

    // Repository entries whose values are not objects are skipped.
    void repository(const QJsonObject &o, RawRepository &into, int depth)
    {
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (it.value().isObject())
                into.insert(it.key(), rule(it.value().toObject(), depth + 1));
        }
    }

    // The object form takes integer keys from 0 to 999; the array form takes the position as the
    // group number, up to 1000 entries. Any other value gives no value, unlike an empty object,
    // which gives an empty list. Example: {"1":{…},"x":{…}} gives only (1, rule).
    std::optional<RawCaptures> captures(const QJsonValue &v, int depth)
    {
        RawCaptures out;
        if (v.isObject()) {
            const QJsonObject o = v.toObject();
            for (auto it = o.begin(); it != o.end(); ++it) {
                bool ok = false;
                const int n = it.key().toInt(&ok);
                if (ok && n >= 0 && n < 1000 && it.value().isObject())
                    out.emplace_back(n, rule(it.value().toObject(), depth + 1));
            }
        } else if (v.isArray()) {
            const QJsonArray a = v.toArray();
            for (qsizetype i = 0; i < a.size() && i < 1000; ++i) {
                if (a[i].isObject())
                    out.emplace_back(int(i), rule(a[i].toObject(), depth + 1));
            }
        } else {
            return std::nullopt;
        }
        return out;
    }

private:
    RawGrammar &_g;
};

} // namespace

// Only unparsable JSON or a top level that is not an object gives null. Wrongly typed keys merely
// leave fields empty.
std::shared_ptr<const RawGrammar> RawGrammar::fromJson(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return nullptr;
    const QJsonObject o = doc.object();
    auto g = std::make_shared<RawGrammar>();
    Reader reader(*g);
    g->scopeName = o.value(QLatin1StringView("scopeName")).toString();
    const QJsonValue pats = o.value(QLatin1StringView("patterns"));
    if (pats.isArray())
        g->patterns = reader.patterns(pats.toArray(), 0);
    const QJsonValue repo = o.value(QLatin1StringView("repository"));
    if (repo.isObject())
        reader.repository(repo.toObject(), g->repository, 0);
    g->injectionSelector = o.value(QLatin1StringView("injectionSelector")).toString();
    const QJsonObject injections = o.value(QLatin1StringView("injections")).toObject();
    // Names listed in "$injectionOrder" come first, then any injection keys it lacks, in the order
    // keys() returns them. Listed names with no object value are skipped below.
    QStringList order;
    for (const QJsonValue &k : o.value(QLatin1StringView("$injectionOrder")).toArray())
        order << k.toString();
    for (const QString &k : injections.keys()) {
        if (!order.contains(k))
            order << k;
    }
    for (const QString &k : order) {
        const QJsonValue v = injections.value(k);
        // Injection rules start again at depth 0, as they are separate roots.
        if (v.isObject())
            g->injections.emplace_back(k, reader.rule(v.toObject(), 0));
    }
    return g;
}

} // namespace Highlight
