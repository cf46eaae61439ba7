// The model catalogue: AIModel, the record describing one chat model, the
// ModelType provider enumeration, and the static catalogue operations that
// answer which built-in models exist, which custom models the user added and
// which models are switched on.
//
// Both stored lists (built-in models under keyDefaultModels, custom models
// under keyCustomModels) are JSON arrays of AIModel's JSON form, encrypted
// with EncryptionUtil. Nothing is cached: every getter reads, decrypts and
// parses the preferences again, so a list written a moment ago is seen by the
// next call. UI thread only.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Provider of a model. The order is the provider's index (dispatch relies on
// it); the text form "ModelType.<name>" is what the JSON form stores.
enum class ModelType { openai, claude, qwen, gemini, cloudflare, deepseek, openrouter };

// "ModelType.openai", "ModelType.claude", ...
QString modelTypeText(ModelType type);
// The ModelType whose text form equals text exactly, or nullopt.
std::optional<ModelType> modelTypeFromText(const QString &text);
// Every ModelType in index order.
QList<ModelType> allModelTypes();

// One catalogue entry. An immutable value: every field is set at
// construction; with*() return modified copies.
class AIModel final
{
public:
    // apiKey value that marks a built-in model served through the maker's proxy.
    static constexpr char builtInApiKey[] = "key";
    static constexpr double defaultTemperature = 0.7;
    static constexpr int defaultMaxTokens = 409600;

    // An empty openai model with the default temperature and token limit;
    // only there so that AIModel can live in containers and optionals.
    AIModel();
    AIModel(QString id, QString productName, QString modelId, QString baseUrl, QString publisher,
            QString apiKey, double temperature, int maxTokens, ModelType type, int feature = 0,
            int sort = 0);

    const QString &id() const { return _id; }
    const QString &productName() const { return _productName; }
    const QString &modelId() const { return _modelId; }
    const QString &baseUrl() const { return _baseUrl; }
    const QString &publisher() const { return _publisher; }
    const QString &apiKey() const { return _apiKey; }
    double temperature() const { return _temperature; }
    int maxTokens() const { return _maxTokens; }
    ModelType type() const { return _type; }
    int feature() const { return _feature; }
    int sort() const { return _sort; }

    // True when apiKey is the built-in marker "key".
    bool isBuiltIn() const;

    AIModel withId(const QString &id) const;
    AIModel withApiKey(const QString &apiKey) const;
    AIModel withBaseUrl(const QString &baseUrl) const;

    // Reads the JSON form tolerantly (temperature, maxTokens and the text
    // fields accept other JSON types; an unknown type gives openai; unknown
    // keys are ignored). Throws std::runtime_error when "feature" or "sort"
    // is present (and not null) but not an integer. Qt's JSON reader keeps
    // no difference between 3 and 3.0, so both count as the integer 3.
    static AIModel fromJson(const QJsonObject &map);

    // The JSON form; "type" holds the text form. QJsonObject keeps its keys
    // sorted, so where the text matters use toJsonText(), which writes the
    // keys in the record's field order.
    QJsonObject toJson() const;
    // Compact JSON object text with keys in field order: id, productName,
    // modelId, baseUrl, publisher, apiKey, temperature, maxTokens, type,
    // feature, sort.
    QByteArray toJsonText() const;
    // Compact JSON array text of the models' toJsonText(), in list order:
    // the plain text of a stored model list.
    static QByteArray listToJsonText(const QList<AIModel> &models);

    // Parses the plain text of a stored list: a JSON array of objects, each
    // read with fromJson. Throws std::runtime_error naming the first fault.
    static QList<AIModel> listFromJsonText(const QByteArray &json);

    bool operator==(const AIModel &other) const;
    bool operator!=(const AIModel &other) const { return !(*this == other); }

    // Built-in models: the stored keyDefaultModels list with every apiKey
    // replaced by "key", or the fixed fallback list when nothing usable is
    // stored (a fault is logged; the stored text is left as it is).
    static QList<AIModel> getDefaultModels();
    // The user's models from keyCustomModels with their own keys; an empty
    // list when nothing usable is stored (a fault is logged).
    static QList<AIModel> getCustomModels();
    // Built-in models followed by custom models, no de-duplication.
    static QList<AIModel> getAllModels();
    // The models of getAllModels() whose enabled flag (a boolean preference
    // keyed by the model's id, absent = on) is on, in the same order.
    static QList<AIModel> getAllEnabledModels();
    // The ten models used until a downloaded list is stored.
    static QList<AIModel> fallbackModels();

    // Models-changed listeners: a process-wide ordered list of callbacks.
    // add returns a handle that remove takes; handles are never reused.
    // notify calls every registered callback once, synchronously, in
    // registration order. A callback may add or remove listeners: one added
    // during a notification is first called by the next one; one removed
    // during a notification is not called any more.
    using ModelsChangedListener = std::function<void()>;
    static int addModelsChangedListener(ModelsChangedListener callback);
    static void removeModelsChangedListener(int handle);
    static void notifyModelsChanged();

private:
    QString _id;
    QString _productName;
    QString _modelId;
    QString _baseUrl;
    QString _publisher;
    QString _apiKey;
    double _temperature = defaultTemperature;
    int _maxTokens = defaultMaxTokens;
    ModelType _type = ModelType::openai;
    int _feature = 0;
    int _sort = 0;
};

size_t qHash(const AIModel &model, size_t seed = 0) noexcept;
