// AIModel's JSON form and the catalogue over the preferences. The JSON rules
// are tolerant where downloaded lists have varied in practice (numbers given
// as text, missing fields) and strict only for "feature" and "sort".
#include "models/aimodel.h"

#include "buildconfig.h"
#include "utils/appsetting.h"
#include "utils/encryptionutil.h"
#include "utils/jsontext.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLoggingCategory>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

Q_LOGGING_CATEGORY(lcCatalogue, "parvello.models")

namespace {

// Preference key of the encrypted list of built-in models.
const QString keyDefaultModels = QStringLiteral("keyDefaultModels");
// Preference key of the encrypted list of the user's own models.
const QString keyCustomModels = QStringLiteral("keyCustomModels");

// Indexed by int(type) in modelTypeText, so the order must match the ModelType declaration.
constexpr const char *typeNames[] = {"openai", "claude", "qwen", "gemini", "cloudflare", "deepseek", "openrouter"};

// NaN becomes 0, values beyond int's range saturate, and others truncate toward zero: 2.9 gives 2,
// -2.9 gives -2, 1e12 gives INT_MAX.
int clampToInt(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (value <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(std::trunc(value));
}

// Saturates 64-bit integers, e.g. 5000000000 gives 2147483647.
int clampToInt(qint64 value)
{
    return int(std::clamp<qint64>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Qt's JSON keeps integers apart from floating-point numbers (a number
// written without fraction or exponent that fits 64 bits is an integer).
bool isInteger(const QJsonValue &value)
{
    return value.isDouble() && value.toVariant().typeId() == QMetaType::LongLong;
}

// Numbers are taken as they are, and strings are trimmed and parsed, so " 0.5 " gives 0.5;
// booleans, null, a missing key or text such as "warm" give defaultTemperature.
double readTemperature(const QJsonValue &value)
{
    if (value.isDouble())
        return value.toDouble();
    if (value.isString()) {
        bool ok = false;
        const double parsed = value.toString().trimmed().toDouble(&ok);
        if (ok)
            return parsed;
    }
    return AIModel::defaultTemperature;
}

// Integers are checked first, so large 64-bit values are clamped without passing through double;
// other numbers are truncated (4096.7 gives 4096).
int readMaxTokens(const QJsonValue &value)
{
    if (isInteger(value))
        return clampToInt(value.toInteger());
    if (value.isDouble())
        return clampToInt(value.toDouble());
    if (value.isString()) {
        bool ok = false;
        // Base 10 after trimming: "8192" gives 8192, while "8192.0" fails to parse and gives
        // defaultMaxTokens.
        const qint64 parsed = value.toString().trimmed().toLongLong(&ok, 10);
        if (ok)
            return clampToInt(parsed);
    }
    return AIModel::defaultMaxTokens;
}

// A missing key or null gives 0. Any other non-integer, including the text "5" or true, throws,
// and the exception leaves fromJson and listFromJsonText, so no model is produced from that list.
int readStrictInt(const QJsonObject &map, const char *key)
{
    const QJsonValue value = map.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull())
        return 0;
    if (!isInteger(value))
        throw std::runtime_error(std::string("\"") + key + "\" is not an integer");
    return clampToInt(value.toInteger());
}

// A JSON value's compact text, for writing one member of an ordered object.
QByteArray valueText(const QJsonValue &value)
{
    // A single value is wrapped in an array because QJsonDocument writes only arrays or objects;
    // the string id becomes ["id"] and then "id" once the brackets are cut, with Qt's escaping
    // kept.
    QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2); // strip the enclosing [ ]
}

// A missing preference reads as an empty string; a decryption result that is not a valid list
// makes listFromJsonText throw.
QList<AIModel> loadStoredList(const QString &key)
{
    const QString stored = AppSetting::getUserStringConfig(key, QString());
    const QString plain = EncryptionUtil::decryptAES(stored);
    return AIModel::listFromJsonText(plain.toUtf8());
}

struct Listener
{
    int handle;
    AIModel::ModelsChangedListener callback;
};

// Process-wide listener registry; handles start at 1 and only grow.
struct ListenerList
{
    QList<Listener> entries;
    int nextHandle = 1;
};

ListenerList &listeners()
{
    // Created on first use and shared by every add, remove and notify call.
    static ListenerList list;
    return list;
}

} // namespace

QString modelTypeText(ModelType type)
{
    return QStringLiteral("ModelType.") + QLatin1String(typeNames[int(type)]);
}

std::optional<ModelType> modelTypeFromText(const QString &text)
{
    // A case-sensitive, exact match on the full text, so "openai" without the "ModelType." prefix
    // gives nullopt.
    for (ModelType type : allModelTypes())
        if (modelTypeText(type) == text)
            return type;
    return std::nullopt;
}

QList<ModelType> allModelTypes()
{
    // Must follow the enum's declaration order, which is the order typeNames uses.
    return {ModelType::openai, ModelType::claude,     ModelType::qwen,      ModelType::gemini,
            ModelType::cloudflare, ModelType::deepseek, ModelType::openrouter};
}

AIModel::AIModel() = default;

AIModel::AIModel(QString id, QString productName, QString modelId, QString baseUrl, QString publisher,
                 QString apiKey, double temperature, int maxTokens, ModelType type, int feature, int sort)
    : _id(std::move(id))
    , _productName(std::move(productName))
    , _modelId(std::move(modelId))
    , _baseUrl(std::move(baseUrl))
    , _publisher(std::move(publisher))
    , _apiKey(std::move(apiKey))
    , _temperature(temperature)
    , _maxTokens(maxTokens)
    , _type(type)
    , _feature(feature)
    , _sort(sort)
{
}

bool AIModel::isBuiltIn() const
{
    // Exact comparison, so any other key, including the same text with different case, marks a
    // custom model.
    return _apiKey == QLatin1String(builtInApiKey);
}

// Copies and changes one field; the original value is untouched.
AIModel AIModel::withId(const QString &id) const
{
    AIModel copy = *this;
    copy._id = id;
    return copy;
}

AIModel AIModel::withApiKey(const QString &apiKey) const
{
    AIModel copy = *this;
    copy._apiKey = apiKey;
    return copy;
}

AIModel AIModel::withBaseUrl(const QString &baseUrl) const
{
    AIModel copy = *this;
    copy._baseUrl = baseUrl;
    return copy;
}

AIModel AIModel::fromJson(const QJsonObject &map)
{
    // Text fields go through jsonValueText, so values that are not strings are converted by that
    // helper instead of failing.
    const auto text = [&map](const char *key) { return jsonValueText(map.value(QLatin1String(key))); };
    const QJsonValue typeValue = map.value(QLatin1String("type"));
    // A type that is not a string, or text naming no known type such as "ModelType.other", falls
    // back to openai.
    const ModelType type = typeValue.isString() ? modelTypeFromText(typeValue.toString()).value_or(ModelType::openai)
                                                : ModelType::openai;
    return AIModel(text("id"), text("productName"), text("modelId"), text("baseUrl"), text("publisher"),
                   text("apiKey"), readTemperature(map.value(QLatin1String("temperature"))),
                   readMaxTokens(map.value(QLatin1String("maxTokens"))), type, readStrictInt(map, "feature"),
                   readStrictInt(map, "sort"));
}

QJsonObject AIModel::toJson() const
{
    // QJsonObject keeps its keys sorted, so this object loses the field order; toJsonText restores
    // it.
    return QJsonObject{
        {QStringLiteral("id"), _id},
        {QStringLiteral("productName"), _productName},
        {QStringLiteral("modelId"), _modelId},
        {QStringLiteral("baseUrl"), _baseUrl},
        {QStringLiteral("publisher"), _publisher},
        {QStringLiteral("apiKey"), _apiKey},
        {QStringLiteral("temperature"), _temperature},
        {QStringLiteral("maxTokens"), _maxTokens},
        {QStringLiteral("type"), modelTypeText(_type)},
        {QStringLiteral("feature"), _feature},
        {QStringLiteral("sort"), _sort},
    };
}

QByteArray AIModel::toJsonText() const
{
    // Field order, not QJsonObject's sorted order.
    static const char *const order[] = {"id",          "productName", "modelId", "baseUrl", "publisher", "apiKey",
                                        "temperature", "maxTokens",   "type",    "feature", "sort"};
    const QJsonObject map = toJson();
    QByteArray out = "{";
    // The key list must name every key toJson writes, or that member is left out of the text.
    for (const char *key : order) {
        // Adds a comma before every member but the first, since out is just "{" until the first
        // member is written.
        if (out.size() > 1)
            out += ',';
        // The key goes through valueText so it is quoted and escaped like any JSON string.
        out += valueText(QString::fromLatin1(key));
        out += ':';
        out += valueText(map.value(QLatin1String(key)));
    }
    out += '}';
    return out;
}

QByteArray AIModel::listToJsonText(const QList<AIModel> &models)
{
    QByteArray out = "[";
    for (const AIModel &model : models) {
        // Same comma rule as toJsonText; an empty list gives "[]".
        if (out.size() > 1)
            out += ',';
        out += model.toJsonText();
    }
    out += ']';
    return out;
}

QList<AIModel> AIModel::listFromJsonText(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    // A parse error, a top level that is not an array, or any element that is not an object each
    // throw, so one bad element rejects the whole list; an empty array gives an empty list.
    if (error.error != QJsonParseError::NoError)
        throw std::runtime_error("Invalid JSON: " + error.errorString().toStdString());
    if (!doc.isArray())
        throw std::runtime_error("The model list is not a JSON array");
    QList<AIModel> models;
    const QJsonArray array = doc.array();
    models.reserve(array.size());
    for (const QJsonValue &element : array) {
        if (!element.isObject())
            throw std::runtime_error("A model list element is not a JSON object");
        models.append(fromJson(element.toObject()));
    }
    return models;
}

bool AIModel::operator==(const AIModel &other) const
{
    // All eleven fields take part; temperature is compared with ==, so 0.0 and -0.0 are equal,
    // which qHash mirrors.
    return _id == other._id && _productName == other._productName && _modelId == other._modelId
        && _baseUrl == other._baseUrl && _publisher == other._publisher && _apiKey == other._apiKey
        && _temperature == other._temperature && _maxTokens == other._maxTokens && _type == other._type
        && _feature == other._feature && _sort == other._sort;
}

size_t qHash(const AIModel &model, size_t seed) noexcept
{
    // 0.0 and -0.0 are equal, so they must hash alike.
    const double temperature = model.temperature() == 0.0 ? 0.0 : model.temperature();
    return qHashMulti(seed, model.id(), model.productName(), model.modelId(), model.baseUrl(), model.publisher(),
                      model.apiKey(), temperature, model.maxTokens(), int(model.type()), model.feature(),
                      model.sort());
}

QList<AIModel> AIModel::fallbackModels()
{
    const QString cloudflare = QString::fromUtf8(BuildConfig::cloudflareBaseUrl);
    const QString dashScope = QString::fromUtf8(BuildConfig::dashScopeBaseUrl);
    const QString deepSeek = QString::fromUtf8(BuildConfig::deepSeekBaseUrl);
    const QString openAi = QString::fromUtf8(BuildConfig::openAiBaseUrl);
    const QString key = QString::fromLatin1(builtInApiKey);
    // Every fallback model shares the built-in key, defaultMaxTokens and a feature and sort of 0;
    // only names, endpoint, type and temperature vary.
    const auto model = [&key](const char *id, const char *productName, const char *modelId, const QString &baseUrl,
                              const char *publisher, ModelType type, double temperature) {
        return AIModel(QString::fromUtf8(id), QString::fromUtf8(productName), QString::fromUtf8(modelId), baseUrl,
                       QString::fromUtf8(publisher), key, temperature, defaultMaxTokens, type, 0, 0);
    };
    return {
        model("LLAMA 3.3 70B", "LLAMA 3.3 70B", "@cf/meta/llama-3.3-70b-instruct-fp8-fast", cloudflare, "Meta",
              ModelType::cloudflare, 0.7),
        model("QWen 1.5 7B", "QWen 1.5 7B", "@cf/qwen/qwen1.5-7b-chat-awq", cloudflare, "Alibaba",
              ModelType::cloudflare, 0.7),
        model("QWen 1.5 14B", "QWen 1.5 14B", "@cf/qwen/qwen1.5-14b-chat-awq", cloudflare, "Alibaba",
              ModelType::cloudflare, 0.7),
        model("QWen Turbo", "QWen Turbo", "qwen-turbo", dashScope, "Alibaba", ModelType::qwen, 0.7),
        model("QWen Plus", "QWen Plus", "qwen-plus", dashScope, "Alibaba", ModelType::qwen, 0.7),
        model("Qwen-Max", "Qwen-Max", "qwen-max", dashScope, "Alibaba", ModelType::qwen, 0.7),
        model("DeepSeek", "DeepSeek", "deepseek-chat", deepSeek, "Deep Seek", ModelType::deepseek, 1.0),
        model("gpt-4", "ChatGPT-4", "gpt-4", openAi, "OpenAI", ModelType::openai, 0.7),
        model("chatgpt-o1-mini", "ChatGPT-o1", "o1-mini", openAi, "OpenAI", ModelType::openai, 1.0),
        model("chatgpt-4o-latest", "ChatGPT-4o", "chatgpt-4o-latest", openAi, "OpenAI", ModelType::openai, 0.7),
    };
}

QList<AIModel> AIModel::getDefaultModels()
{
    // With no stored list, nothing is decrypted or parsed.
    if (!AppSetting::isConfigExist(keyDefaultModels))
        return fallbackModels();
    try {
        QList<AIModel> models = loadStoredList(keyDefaultModels);
        // Built-in models always go through the maker's proxy, whatever key
        // the downloaded list carries.
        for (AIModel &model : models)
            model = model.withApiKey(QString::fromLatin1(builtInApiKey));
        return models;
    } catch (const std::exception &e) {
        qCWarning(lcCatalogue).noquote() << QStringLiteral("Error loading default models from file: ") + QString::fromUtf8(e.what());
        return fallbackModels();
    }
}

QList<AIModel> AIModel::getCustomModels()
{
    // With no stored list, the answer is an empty list without any decrypting.
    if (!AppSetting::isConfigExist(keyCustomModels))
        return {};
    try {
        return loadStoredList(keyCustomModels);
    } catch (const std::exception &e) {
        qCWarning(lcCatalogue).noquote() << QStringLiteral("Error loading custom models from file: ") + QString::fromUtf8(e.what());
        return {};
    }
}

QList<AIModel> AIModel::getAllModels()
{
    QList<AIModel> models = getDefaultModels();
    // No de-duplication: a custom model with the same id as a built-in one appears twice and
    // shares its enabled flag, because that flag is keyed by id.
    models.append(getCustomModels());
    return models;
}

QList<AIModel> AIModel::getAllEnabledModels()
{
    QList<AIModel> enabled;
    // Reads every stored list again, then one preference per model; a missing flag counts as
    // enabled.
    for (const AIModel &model : getAllModels())
        if (AppSetting::getUserBoolConfig(model.id(), true))
            enabled.append(model);
    return enabled;
}

int AIModel::addModelsChangedListener(ModelsChangedListener callback)
{
    ListenerList &list = listeners();
    // Post-increment, so the first handle is 1, the next 2, and so on.
    const int handle = list.nextHandle++;
    list.entries.append(Listener{handle, std::move(callback)});
    return handle;
}

void AIModel::removeModelsChangedListener(int handle)
{
    QList<Listener> &entries = listeners().entries;
    // An unknown or already removed handle is silently ignored; handles are unique, so at most one
    // entry goes.
    const auto it = std::find_if(entries.begin(), entries.end(), [handle](const Listener &l) { return l.handle == handle; });
    if (it != entries.end())
        entries.erase(it);
}

void AIModel::notifyModelsChanged()
{
    // Walk a snapshot of the handles so callbacks may add or remove
    // listeners; look each one up again before calling it, so a listener
    // removed by an earlier callback (its owner may be gone) is skipped.
    QList<int> handles;
    for (const Listener &l : listeners().entries)
        handles.append(l.handle);
    for (int handle : handles) {
        // The list is fetched again on each pass, because an earlier callback may have changed it.
        const QList<Listener> &entries = listeners().entries;
        const auto it =
            std::find_if(entries.begin(), entries.end(), [handle](const Listener &l) { return l.handle == handle; });
        if (it == entries.end())
            continue;
        const ModelsChangedListener callback = it->callback; // the entry may go while it runs
        if (callback)
            callback();
    }
}
