/*
 * Resolves translation keys through the TranslationController found in the DependencyContainer and
 * fills @name placeholders. The tr overloads look the key up first and then pass the text to fill.
 */
#include "utils/apptranslations.h"

#include "controllers/translationcontroller.h"
#include "utils/dependencycontainer.h"

AppTranslations::AppTranslations(const TranslationController *controller)
    : _controller(controller)
{
}

QHash<QString, QHash<QString, QString>> AppTranslations::keys() const
{
    return _controller ? _controller->translations() : QHash<QString, QHash<QString, QString>>{};
}

QString AppTranslations::tr(const QString &key)
{
    const auto *controller = DependencyContainer::find<TranslationController>();
    return controller ? controller->translate(key) : key;
}

QString AppTranslations::tr(const QString &key, const QHash<QString, QString> &params)
{
    return fill(tr(key), params);
}

QString AppTranslations::tr(const QString &key, const QStringList &positional)
{
    QHash<QString, QString> params;
    // The index becomes the name: {"Ann", "3"} fills "@0 has @1" as "Ann has 3".
    for (int i = 0; i < positional.size(); ++i)
        params.insert(QString::number(i), positional.at(i));
    return fill(tr(key), params);
}

QString AppTranslations::fill(const QString &text, const QHash<QString, QString> &params)
{
    if (params.isEmpty() || !text.contains(u'@'))
        return text;
    QString out;
    out.reserve(text.size());
    const auto isNameChar = [](QChar c) { return c.isLetterOrNumber() || c == u'_'; };
    // A name runs over letters, digits and underscores as far as they go, so "@nameX" looks up
    // "nameX", not "name". An unknown or empty name copies only the '@', and scanning resumes
    // after it. Filled values are not scanned again.
    for (qsizetype i = 0; i < text.size();) {
        if (text.at(i) == u'@') {
            qsizetype end = i + 1;
            while (end < text.size() && isNameChar(text.at(end)))
                ++end;
            const auto found = params.constFind(text.mid(i + 1, end - i - 1));
            if (end > i + 1 && found != params.cend()) {
                out += *found;
                i = end;
                continue;
            }
        }
        out += text.at(i);
        ++i;
    }
    return out;
}
