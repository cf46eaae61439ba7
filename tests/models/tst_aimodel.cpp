// The model catalogue: AIModel's JSON form (one table of fromJson rules),
// equality and hash, the fallback list, and the catalogue read from real
// encrypted preferences, including damaged stored lists.
#include "models/aimodel.h"

#include "buildconfig.h"
#include "testsupport.h"
#include "utils/appsetting.h"
#include "utils/encryptionutil.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QUrl>

#include <cmath>
#include <stdexcept>

// Tests AIModel's JSON form, its equality and hash, the built-in fallback list, the catalogue read
// back from encrypted preferences, and the static list of models-changed listeners. A table drives
// fromJson, with one row per parsing rule. Other tests write real encrypted lists through
// storeList and then call the static getters, which read the store again on every call.
// initTestCase isolates the process once, and init resets preferences before every test, so a list
// or flag stored by one test never reaches the next. ModelType is registered as a metatype so the
// data tables can carry it in a column.
Q_DECLARE_METATYPE(ModelType)

namespace {

QJsonObject object(const char *json)
{
    // Q_ASSERT is only active in debug builds; QJsonDocument::object() on a non-object document
    // yields an empty object, which fromJson treats as all defaults.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json));
    Q_ASSERT(doc.isObject());
    return doc.object();
}

AIModel sample()
{
    // Every field differs from its default, and the type is the last enum value, so round trips,
    // key order and equality each exercise all eleven fields.
    return AIModel(QStringLiteral("custom_1"), QStringLiteral("Mein Modell"), QStringLiteral("gpt-4o"),
                   QStringLiteral("https://example.invalid/v1"), QStringLiteral("Me"), QStringLiteral("sk-秘密"), 0.25,
                   2048, ModelType::openrouter, 2, 7);
}

void storeList(const QString &key, const QByteArray &plainJson)
{
    // The plain JSON is encrypted exactly as the app stores it, so the getters go through real
    // decryption rather than a shortcut.
    QVERIFY(AppSetting::setUserStringConfig(key, EncryptionUtil::encryptAES(QString::fromUtf8(plainJson))));
}

QStringList ids(const QList<AIModel> &models)
{
    // The ids keep the list's order, so comparing id lists checks both membership and sequence.
    QStringList out;
    for (const AIModel &m : models)
        out.append(m.id());
    return out;
}

// These are the fallback ids in the order getDefaultModels returns them; their count of ten is
// also what nothingIsCached expects.
const QStringList fallbackIds = {"LLAMA 3.3 70B", "QWen 1.5 7B", "QWen 1.5 14B",    "QWen Turbo",      "QWen Plus",
                                 "Qwen-Max",      "DeepSeek",    "gpt-4",           "chatgpt-o1-mini", "chatgpt-4o-latest"};

} // namespace

class TestAIModel final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { ParvelloTest::isolate(); }
    void init() { ParvelloTest::resetPreferences(); }

    void modelTypeTextForms();
    void fromJson_data();
    void fromJson();
    void fromJsonRejectsNonIntegerFeatureOrSort_data();
    void fromJsonRejectsNonIntegerFeatureOrSort();
    void jsonRoundTripAndKeyOrder();
    void equalityAndHash();

    void fallbackListWhenNothingStored();
    void storedBuiltInListAlwaysUsesTheProxyKey();
    void damagedStoredListFallsBack_data();
    void damagedStoredListFallsBack();
    void customModelsKeepTheirKeys();
    void allModelsAndEnabledFlags();
    void nothingIsCached();

    void listenersInOrderAndRemovable();
    void listenersChangedDuringNotification();
};

void TestAIModel::modelTypeTextForms()
{
    const QStringList expected = {"ModelType.openai",     "ModelType.claude",   "ModelType.qwen",
                                  "ModelType.gemini",     "ModelType.cloudflare", "ModelType.deepseek",
                                  "ModelType.openrouter"};
    // allModelTypes must list the enum in declaration order, so index i and int(type) match, from
    // 0 for openai to 6 for openrouter.
    const QList<ModelType> types = allModelTypes();
    QCOMPARE(types.size(), expected.size());
    for (int i = 0; i < types.size(); ++i) {
        QCOMPARE(int(types[i]), i);
        QCOMPARE(modelTypeText(types[i]), expected[i]);
        QCOMPARE(modelTypeFromText(expected[i]), std::optional<ModelType>(types[i]));
    }
    // Parsing is exact and case-sensitive: the bare name and a capitalised name both give nullopt
    // rather than a near match.
    QCOMPARE(modelTypeFromText(QStringLiteral("claude")), std::nullopt);
    QCOMPARE(modelTypeFromText(QStringLiteral("ModelType.Claude")), std::nullopt);
}

void TestAIModel::fromJson_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("productName");
    QTest::addColumn<double>("temperature");
    QTest::addColumn<int>("maxTokens");
    QTest::addColumn<ModelType>("type");
    QTest::addColumn<int>("feature");
    QTest::addColumn<int>("sort");

    // feature and sort default to 0 in the lambda, so most rows name only the fields their rule
    // touches.
    const auto row = [](const char *name, const char *json, const char *id, const char *productName,
                        double temperature, int maxTokens, ModelType type, int feature = 0, int sort = 0) {
        QTest::newRow(name) << QByteArray(json) << QString::fromUtf8(id) << QString::fromUtf8(productName)
                            << temperature << maxTokens << type << feature << sort;
    };
    row("complete",
        R"({"id":"m","productName":"M","modelId":"x","baseUrl":"u","publisher":"p","apiKey":"k",
            "temperature":0.2,"maxTokens":100,"type":"ModelType.gemini","feature":1,"sort":2})",
        "m", "M", 0.2, 100, ModelType::gemini, 1, 2);
    // With nothing present, the text fields are empty, temperature is 0.7, maxTokens is 409600 and
    // the type is openai; every later row is measured against these values.
    row("empty object gives defaults", "{}", "", "", 0.7, 409600, ModelType::openai);
    // A temperature text that fails to parse falls back to 0.7, while an integer text for
    // maxTokens is accepted, so "2048" gives 2048.
    row("temperature text that does not parse", R"({"temperature":"abc","maxTokens":"2048","type":"ModelType.claude"})",
        "", "", 0.7, 2048, ModelType::claude);
    // Temperature text is trimmed before parsing, so " 0.35 " reads as 0.35.
    row("temperature as text", R"({"temperature":" 0.35 "})", "", "", 0.35, 409600, ModelType::openai);
    row("temperature integer", R"({"temperature":1})", "", "", 1.0, 409600, ModelType::openai);
    row("temperature of another type", R"({"temperature":true})", "", "", 0.7, 409600, ModelType::openai);
    row("temperature null", R"({"temperature":null})", "", "", 0.7, 409600, ModelType::openai);
    // A fractional number is truncated toward zero, not floored: 1000.9 gives 1000, and in the
    // next row -3.7 gives -3 rather than -4.
    row("maxTokens fraction truncates toward zero", R"({"maxTokens":1000.9})", "", "", 0.7, 1000, ModelType::openai);
    row("negative maxTokens fraction", R"({"maxTokens":-3.7})", "", "", 0.7, -3, ModelType::openai);
    // A text with a fraction is not truncated the way a number is; it is rejected and falls back
    // to 409600.
    row("maxTokens text with a fraction", R"({"maxTokens":"12.5"})", "", "", 0.7, 409600, ModelType::openai);
    row("maxTokens of another type", R"({"maxTokens":[1]})", "", "", 0.7, 409600, ModelType::openai);
    // Values above the int range saturate: 99999999999 becomes 2147483647 instead of wrapping.
    row("maxTokens beyond int clamps", R"({"maxTokens":99999999999})", "", "", 0.7, 2147483647, ModelType::openai);
    row("unknown type text", R"({"type":"ModelType.mistral"})", "", "", 0.7, 409600, ModelType::openai);
    row("type without prefix", R"({"type":"claude"})", "", "", 0.7, 409600, ModelType::openai);
    // The type is read only from its text form; the number 3 falls back to openai instead of
    // selecting enum value 3.
    row("type as number", R"({"type":3})", "", "", 0.7, 409600, ModelType::openai);
    row("last type", R"({"type":"ModelType.openrouter"})", "", "", 0.7, 409600, ModelType::openrouter);
    // Text fields take other JSON scalars by their printed form: 5 becomes "5", true becomes
    // "true", 2.5 becomes "2.5", and null becomes an empty string.
    row("texts from other types", R"({"id":5,"productName":true})", "5", "true", 0.7, 409600, ModelType::openai);
    row("text from a fraction", R"({"id":2.5,"productName":null})", "2.5", "", 0.7, 409600, ModelType::openai);
    row("feature and sort null count as absent", R"({"feature":null,"sort":null})", "", "", 0.7, 409600,
        ModelType::openai);
    row("unknown keys ignored", R"({"id":"a","extra":{"deep":[1,2]},"capabilities":"vision"})", "a", "", 0.7, 409600,
        ModelType::openai);
}

void TestAIModel::fromJson()
{
    QFETCH(QByteArray, json);
    const AIModel model = AIModel::fromJson(object(json.constData()));
    // QTEST compares each getter against the data column of the same name taken from the current
    // row.
    QTEST(model.id(), "id");
    QTEST(model.productName(), "productName");
    QTEST(model.temperature(), "temperature");
    QTEST(model.maxTokens(), "maxTokens");
    QTEST(model.type(), "type");
    QTEST(model.feature(), "feature");
    QTEST(model.sort(), "sort");
}

void TestAIModel::fromJsonRejectsNonIntegerFeatureOrSort_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("sort as text") << QByteArray(R"({"sort":"3"})");
    QTest::newRow("feature fraction") << QByteArray(R"({"feature":1.5})");
    QTest::newRow("sort boolean") << QByteArray(R"({"sort":true})");
    QTest::newRow("feature object") << QByteArray(R"({"feature":{}})");
}

void TestAIModel::fromJsonRejectsNonIntegerFeatureOrSort()
{
    QFETCH(QByteArray, json);
    // Unlike the lenient fields, a feature or sort that is not an integer makes fromJson throw
    // std::runtime_error instead of defaulting.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, AIModel::fromJson(object(json.constData())));

    // One such element spoils the whole custom list.
    storeList(QStringLiteral("keyCustomModels"), "[" + sample().toJsonText() + "," + json + "]");
    // The capture is set up before the load so the logged error for the spoiled list can be
    // checked.
    ParvelloTest::LogCapture log;
    QVERIFY(AIModel::getCustomModels().isEmpty());
    QVERIFY(log.contains(QStringLiteral("Error loading custom models from file: ")));
}

void TestAIModel::jsonRoundTripAndKeyOrder()
{
    QList<AIModel> models = AIModel::fallbackModels();
    models.append(sample());
    // A quote in the id tests escaping in the text form; the negative temperature, zero maxTokens
    // and feature of -1 test values outside the usual ranges.
    models.append(AIModel(QStringLiteral("q\"uote"), QString(), QString(), QString(), QString(), QString(), -0.5, 0,
                          ModelType::qwen, -1, 0));
    for (const AIModel &m : models) {
        QCOMPARE(AIModel::fromJson(m.toJson()), m);
        // Both routes must round-trip: the QJsonObject form, and the serialised bytes parsed back.
        QCOMPARE(AIModel::fromJson(QJsonDocument::fromJson(m.toJsonText()).object()), m);
    }
    QCOMPARE(AIModel::listFromJsonText(AIModel::listToJsonText(models)), models);

    const QByteArray text = sample().toJsonText();
    // The pattern matches a quoted word directly followed by a colon, so it picks up keys only; a
    // value such as an https URL has a colon after the word but no closing quote before it.
    QRegularExpression keyPattern(QStringLiteral("\"(\\w+)\":"));
    QStringList keys;
    for (auto it = keyPattern.globalMatch(QString::fromUtf8(text)); it.hasNext();)
        keys.append(it.next().captured(1));
    // Serialisation must emit the keys in exactly this fixed order, not an alphabetical or hash
    // order.
    QCOMPARE(keys, QStringList({"id", "productName", "modelId", "baseUrl", "publisher", "apiKey", "temperature",
                                "maxTokens", "type", "feature", "sort"}));
    QVERIFY(text.contains(R"("type":"ModelType.openrouter")"));
    QCOMPARE(sample().toJson().value(QStringLiteral("type")).toString(), QStringLiteral("ModelType.openrouter"));
}

void TestAIModel::equalityAndHash()
{
    const AIModel base = sample();
    const AIModel same = AIModel::fromJson(base.toJson());
    QCOMPARE(same, base);
    QCOMPARE(qHash(same), qHash(base));

    // Each of the eleven variants changes exactly one field of base, covering all eleven fields,
    // so equality is shown to consider every field.
    const QList<AIModel> variants = {
        base.withId(QStringLiteral("other")),
        base.withApiKey(QStringLiteral("key")),
        base.withBaseUrl(QStringLiteral("https://other.invalid")),
        AIModel(base.id(), "x", base.modelId(), base.baseUrl(), base.publisher(), base.apiKey(), base.temperature(),
                base.maxTokens(), base.type(), base.feature(), base.sort()),
        AIModel(base.id(), base.productName(), "x", base.baseUrl(), base.publisher(), base.apiKey(),
                base.temperature(), base.maxTokens(), base.type(), base.feature(), base.sort()),
        AIModel(base.id(), base.productName(), base.modelId(), base.baseUrl(), "x", base.apiKey(), base.temperature(),
                base.maxTokens(), base.type(), base.feature(), base.sort()),
        AIModel(base.id(), base.productName(), base.modelId(), base.baseUrl(), base.publisher(), base.apiKey(), 0.26,
                base.maxTokens(), base.type(), base.feature(), base.sort()),
        AIModel(base.id(), base.productName(), base.modelId(), base.baseUrl(), base.publisher(), base.apiKey(),
                base.temperature(), 2049, base.type(), base.feature(), base.sort()),
        AIModel(base.id(), base.productName(), base.modelId(), base.baseUrl(), base.publisher(), base.apiKey(),
                base.temperature(), base.maxTokens(), ModelType::openai, base.feature(), base.sort()),
        AIModel(base.id(), base.productName(), base.modelId(), base.baseUrl(), base.publisher(), base.apiKey(),
                base.temperature(), base.maxTokens(), base.type(), 3, base.sort()),
        AIModel(base.id(), base.productName(), base.modelId(), base.baseUrl(), base.publisher(), base.apiKey(),
                base.temperature(), base.maxTokens(), base.type(), base.feature(), 8),
    };
    QSet<AIModel> set{base};
    for (const AIModel &v : variants) {
        QVERIFY(v != base);
        set.insert(v);
    }
    // Eleven variants plus base give twelve entries, which holds only if no two of them compare
    // equal.
    QCOMPARE(set.size(), variants.size() + 1);
    QVERIFY(set.contains(same));

    const AIModel zero(QStringLiteral("z"), {}, {}, {}, {}, {}, 0.0, 1, ModelType::openai);
    const AIModel negativeZero(QStringLiteral("z"), {}, {}, {}, {}, {}, -0.0, 1, ModelType::openai);
    // Negative zero must compare equal to zero and hash the same, or equal models could fall into
    // different buckets.
    QCOMPARE(zero, negativeZero);
    QCOMPARE(qHash(zero), qHash(negativeZero));
    const AIModel integral(QStringLiteral("z"), {}, {}, {}, {}, {}, 1, 1, ModelType::openai);
    // An integral temperature passed as 1 equals one read from JSON as 1.0, so the JSON number
    // form does not affect equality.
    QCOMPARE(AIModel::fromJson(object(R"({"id":"z","temperature":1.0,"maxTokens":1})")), integral);
}

void TestAIModel::fallbackListWhenNothingStored()
{
    ParvelloTest::LogCapture log;
    const QList<AIModel> models = AIModel::getDefaultModels();
    QCOMPARE(ids(models), fallbackIds);
    QCOMPARE(models, AIModel::fallbackModels());
    // A missing stored list silently yields the fallback; only a stored list that is present but
    // damaged is logged.
    QVERIFY2(!log.contains(QStringLiteral("Error loading")), "an absent list is not an error");

    for (const AIModel &m : models) {
        // Built-in models carry the literal key "key" instead of a user's own key.
        QCOMPARE(m.apiKey(), QStringLiteral("key"));
        QVERIFY(m.isBuiltIn());
        QCOMPARE(m.maxTokens(), 409600);
        QCOMPARE(m.feature(), 0);
        QCOMPARE(m.sort(), 0);
        const QUrl url(m.baseUrl());
        QVERIFY2(url.isValid() && url.scheme() == u"https" && !url.host().isEmpty(), qPrintable(m.baseUrl()));
        // Only openai base URLs carry a /v1 path; every other type's base URL is a host without
        // even a trailing slash.
        if (m.type() == ModelType::openai)
            QCOMPARE(url.path(), QStringLiteral("/v1"));
        else
            QVERIFY2(url.path().isEmpty(), qPrintable(m.baseUrl())); // host only, no trailing "/"
    }
    const auto byId = [&models](const char *id) {
        for (const AIModel &m : models)
            if (m.id() == QLatin1String(id))
                return m;
        // A missing id returns a default AIModel, so the comparisons below fail cleanly instead of
        // reading past the list.
        return AIModel();
    };
    const AIModel llama = byId("LLAMA 3.3 70B");
    QCOMPARE(llama.modelId(), QStringLiteral("@cf/meta/llama-3.3-70b-instruct-fp8-fast"));
    QCOMPARE(llama.baseUrl(), QString::fromUtf8(BuildConfig::cloudflareBaseUrl));
    QCOMPARE(llama.publisher(), QStringLiteral("Meta"));
    QCOMPARE(llama.type(), ModelType::cloudflare);
    const AIModel plus = byId("QWen Plus");
    QCOMPARE(plus.baseUrl(), QString::fromUtf8(BuildConfig::dashScopeBaseUrl));
    QCOMPARE(plus.type(), ModelType::qwen);
    QCOMPARE(plus.modelId(), QStringLiteral("qwen-plus"));
    const AIModel deepSeek = byId("DeepSeek");
    QCOMPARE(deepSeek.temperature(), 1.0);
    QCOMPARE(deepSeek.publisher(), QStringLiteral("Deep Seek"));
    QCOMPARE(deepSeek.baseUrl(), QString::fromUtf8(BuildConfig::deepSeekBaseUrl));
    const AIModel o1 = byId("chatgpt-o1-mini");
    QCOMPARE(o1.productName(), QStringLiteral("ChatGPT-o1"));
    QCOMPARE(o1.modelId(), QStringLiteral("o1-mini"));
    QCOMPARE(o1.temperature(), 1.0);
    QCOMPARE(byId("gpt-4").productName(), QStringLiteral("ChatGPT-4"));
    QCOMPARE(byId("chatgpt-4o-latest").baseUrl(), QString::fromUtf8(BuildConfig::openAiBaseUrl));
}

void TestAIModel::storedBuiltInListAlwaysUsesTheProxyKey()
{
    storeList(QStringLiteral("keyDefaultModels"),
              R"([{"id":"b2","productName":"B2","apiKey":"sk-real","type":"ModelType.claude","sort":1},
                  {"id":"b1","productName":"B1","type":"ModelType.gemini","temperature":"0.4"}])");
    const QList<AIModel> models = AIModel::getDefaultModels();
    QCOMPARE(ids(models), QStringList({"b2", "b1"}));
    // The built-in list forces the key to "key" whether the stored element had its own key, as b2
    // does, or none, as b1 does; the stored order b2 then b1 is kept.
    QCOMPARE(models[0].apiKey(), QStringLiteral("key"));
    QCOMPARE(models[1].apiKey(), QStringLiteral("key"));
    QCOMPARE(models[0].type(), ModelType::claude);
    QCOMPARE(models[0].sort(), 1);
    // The lenient parsing rules apply to stored lists too, so the text "0.4" reads as 0.4.
    QCOMPARE(models[1].temperature(), 0.4);
}

void TestAIModel::damagedStoredListFallsBack_data()
{
    QTest::addColumn<QString>("stored");
    const auto encrypted = [](const char *plain) { return EncryptionUtil::encryptAES(QString::fromUtf8(plain)); };
    // Each row is written to both list keys; the rows range from text that was never encrypted to
    // encrypted JSON of the wrong shape.
    QTest::newRow("not encrypted") << QStringLiteral(R"([{"id":"plain"}])");
    QTest::newRow("empty text") << QString();
    QTest::newRow("too short") << QString::fromLatin1(QByteArray(12, 'x').toBase64());
    QTest::newRow("not json") << encrypted("[{\"id\":");
    QTest::newRow("object, not array") << encrypted(R"({"id":"x"})");
    QTest::newRow("element not an object") << encrypted(R"([{"id":"x"}, 5])");
    QTest::newRow("sort as text") << encrypted(R"([{"id":"x","sort":"3"}])");
    // An array nested 100000 deep must end in the fallback rather than a crash.
    QTest::newRow("deeply nested") << encrypted(QByteArray(QByteArray(100000, '[') + QByteArray(100000, ']')).constData());
}

void TestAIModel::damagedStoredListFallsBack()
{
    QFETCH(QString, stored);
    QVERIFY(AppSetting::setUserStringConfig(QStringLiteral("keyDefaultModels"), stored));
    QVERIFY(AppSetting::setUserStringConfig(QStringLiteral("keyCustomModels"), stored));

    ParvelloTest::LogCapture log;
    // A damaged built-in list yields the full fallback list, while a damaged custom list yields an
    // empty list; both log an error naming which list failed.
    QCOMPARE(AIModel::getDefaultModels(), AIModel::fallbackModels());
    QVERIFY(log.contains(QStringLiteral("Error loading default models from file: ")));
    QVERIFY(AIModel::getCustomModels().isEmpty());
    QVERIFY(log.contains(QStringLiteral("Error loading custom models from file: ")));

    // The stored text is left for a later download or save to replace.
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("keyDefaultModels"), QStringLiteral("-")), stored);
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("keyCustomModels"), QStringLiteral("-")), stored);
}

void TestAIModel::customModelsKeepTheirKeys()
{
    QVERIFY(AIModel::getCustomModels().isEmpty());
    const AIModel second = sample().withId(QStringLiteral("custom_2")).withApiKey(QStringLiteral("sk-zwei"));
    storeList(QStringLiteral("keyCustomModels"), AIModel::listToJsonText({sample(), second}));
    // Custom models keep their own api keys, unlike stored built-in models.
    QCOMPARE(AIModel::getCustomModels(), QList<AIModel>({sample(), second}));
}

void TestAIModel::allModelsAndEnabledFlags()
{
    // A custom model may share an id (and so its on/off flag) with a built-in one.
    const AIModel custom = sample().withId(QStringLiteral("QWen Turbo"));
    const AIModel other = sample();
    storeList(QStringLiteral("keyCustomModels"), AIModel::listToJsonText({custom, other}));

    QList<AIModel> expected = AIModel::fallbackModels();
    expected << custom << other;
    // All models are the built-in ones first, then the custom ones in stored order; with no flags
    // stored, every model is enabled.
    QCOMPARE(AIModel::getAllModels(), expected);
    QCOMPARE(AIModel::getAllEnabledModels(), expected);

    QVERIFY(AppSetting::setUserBoolConfig(QStringLiteral("QWen Plus"), false));
    // Flags are looked up by model id, and a stored string "false" disables a model just as a
    // boolean false does; a stored true leaves it enabled.
    QVERIFY(AppSetting::setUserStringConfig(QStringLiteral("QWen Turbo"), QStringLiteral("false"))); // as the config writes it
    QVERIFY(AppSetting::setUserBoolConfig(QStringLiteral("gpt-4"), true));
    QStringList enabled = ids(expected);
    enabled.removeAll(QStringLiteral("QWen Plus"));
    // removeAll drops both entries with the id QWen Turbo, because the custom model shares the
    // built-in model's flag.
    enabled.removeAll(QStringLiteral("QWen Turbo"));
    QCOMPARE(ids(AIModel::getAllEnabledModels()), enabled);
    QCOMPARE(AIModel::getAllEnabledModels().last(), other);
}

void TestAIModel::nothingIsCached()
{
    QCOMPARE(AIModel::getDefaultModels().size(), 10);
    storeList(QStringLiteral("keyDefaultModels"), R"([{"id":"one"}])");
    // Each call reads the store again, so a changed list shows up at once and a removed key brings
    // back the fallback.
    QCOMPARE(ids(AIModel::getDefaultModels()), QStringList({"one"}));
    storeList(QStringLiteral("keyDefaultModels"), R"([{"id":"two"},{"id":"three"}])");
    QCOMPARE(ids(AIModel::getDefaultModels()), QStringList({"two", "three"}));
    QVERIFY(AppSetting::removeConfig(QStringLiteral("keyDefaultModels")));
    QCOMPARE(ids(AIModel::getDefaultModels()), fallbackIds);
}

void TestAIModel::listenersInOrderAndRemovable()
{
    QStringList calls;
    const int a = AIModel::addModelsChangedListener([&] { calls << "a"; });
    const int b = AIModel::addModelsChangedListener([&] { calls << "b"; });
    const int a2 = AIModel::addModelsChangedListener([&] { calls << "a"; });
    // Each registration gets its own id, even for an identical callback, so either one can be
    // removed alone.
    QVERIFY(a != a2);

    AIModel::notifyModelsChanged();
    // Listeners run in registration order, including duplicates.
    QCOMPARE(calls, QStringList({"a", "b", "a"}));

    calls.clear();
    AIModel::removeModelsChangedListener(a);
    AIModel::removeModelsChangedListener(a); // already gone: nothing happens
    AIModel::notifyModelsChanged();
    QCOMPARE(calls, QStringList({"b", "a"}));

    AIModel::removeModelsChangedListener(b);
    AIModel::removeModelsChangedListener(a2);
    calls.clear();
    AIModel::notifyModelsChanged();
    // The callbacks capture local state by reference, so every listener is removed before the test
    // returns.
    QVERIFY(calls.isEmpty());
}

void TestAIModel::listenersChangedDuringNotification()
{
    QStringList calls;
    int second = 0;
    int added = 0;
    int first = 0;
    // The callbacks read second, added and self at call time, by reference, so ids assigned after
    // registration are seen; added set to 0 means not yet registered.
    first = AIModel::addModelsChangedListener([&] {
        calls << "first";
        // The second listener's owner goes away, and a new one registers.
        AIModel::removeModelsChangedListener(second);
        if (!added)
            added = AIModel::addModelsChangedListener([&] { calls << "added"; });
    });
    second = AIModel::addModelsChangedListener([&] { calls << "second"; });
    const int self = AIModel::addModelsChangedListener([&] {
        calls << "self";
        AIModel::removeModelsChangedListener(self);
    });

    AIModel::notifyModelsChanged();
    // In the first notification, second is removed by first before its turn and is skipped; added
    // was registered during the pass and is not called; self runs and removes itself.
    QCOMPARE(calls, QStringList({"first", "self"}));
    calls.clear();
    AIModel::notifyModelsChanged();
    // In the second notification, only first and the listener added during the earlier pass
    // remain; the check on added stops a second registration.
    QCOMPARE(calls, QStringList({"first", "added"}));

    // first and added are still registered and capture locals of this test, so they are removed
    // before the test ends.
    AIModel::removeModelsChangedListener(first);
    AIModel::removeModelsChangedListener(added);
}

// QTEST_GUILESS_MAIN runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestAIModel)
#include "tst_aimodel.moc"
