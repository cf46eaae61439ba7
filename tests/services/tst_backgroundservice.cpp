// BackgroundService against a real HTTP server on 127.0.0.1. The server is a
// small QTcpServer that answers each path with a scripted status and body,
// can hang without answering, and records the paths it was asked for, so the
// tests see exactly which downloads a check made.
#include "services/backgroundservice.h"

#include "models/aimodel.h"
#include "testsupport.h"
#include "utils/appsetting.h"
#include "utils/encryptionutil.h"
#include "utils/preferencesstore.h"

#include <QHash>
#include <QJsonDocument>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

using namespace std::chrono_literals;

namespace {

// A scripted reply for one request path, set per test through pointAt or setRoute.
struct Route
{
    // Answer writes status and body, Hang records the request and never replies, and Refused is
    // never served here: pointAt sends that setting to a port where nothing listens.
    enum class Kind { Answer, Hang, Refused };
    Kind kind = Kind::Answer;
    int status = 200;
    QByteArray body;
};

Route answer(int status, const QByteArray &body = {})
{
    return Route{Route::Kind::Answer, status, body};
}
Route hang()
{
    return Route{Route::Kind::Hang, 0, {}};
}
Route refused()
{
    return Route{Route::Kind::Refused, 0, {}};
}

class ScriptedServer final : public QObject
{
    Q_OBJECT

public:
    // Listening on port 0 lets the system choose a free port, so each test's server is new;
    // QVERIFY here can only leave the constructor early, so a failed listen shows up as a test
    // failure.
    ScriptedServer()
    {
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            // The loop takes every pending socket, since one newConnection signal may stand for
            // several connections; parenting each socket to this server ties its life to the
            // server's.
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onRead(socket); });
                connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                    ++_closedConnections;
                    socket->deleteLater();
                });
            }
        });
        QVERIFY(_server.listen(QHostAddress::LocalHost, 0));
    }

    void setRoute(const QString &path, const Route &route) { _routes.insert(path, route); }

    QString url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(path);
    }

    QStringList requests() const { return _requests; }
    int closedConnections() const { return _closedConnections; }

private:
    // Bytes are gathered per socket until the blank line that ends the headers; a request line
    // "GET /cfg HTTP/1.1" splits on spaces, and element 1 is "/cfg". Any body is ignored.
    void onRead(QTcpSocket *socket)
    {
        QByteArray &buffer = _buffers[socket];
        buffer += socket->readAll();
        if (!buffer.contains("\r\n\r\n"))
            return;
        const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
        const QString path = QString::fromLatin1(requestLine.value(1));
        _buffers.remove(socket);
        _requests.append(path);

        // A path that no route covers gets 404 with the body "no route".
        const Route route = _routes.value(path, answer(404, "no route"));
        // The request is already recorded, so a hung path still appears in requests(); the socket
        // stays open until the client drops it, which raises closedConnections.
        if (route.kind == Route::Kind::Hang)
            return; // keep the connection open, answer nothing
        QByteArray response = "HTTP/1.1 " + QByteArray::number(route.status) + " Scripted\r\n";
        response += "Content-Type: application/json\r\n";
        response += "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n";
        // "Connection: close" together with disconnectFromHost means each connection carries
        // exactly one exchange; disconnectFromHost waits until the written bytes are sent before
        // closing.
        response += "Connection: close\r\n\r\n";
        response += route.body;
        socket->write(response);
        socket->disconnectFromHost();
    }

    QTcpServer _server;
    QHash<QString, Route> _routes;
    QHash<QTcpSocket *, QByteArray> _buffers;
    QStringList _requests;
    int _closedConnections = 0;
};

// An address on 127.0.0.1 where nothing listens.
QString closedPortUrl(const QString &path)
{
    // The port is taken from a listener that is closed again at once, so the address it returns
    // has no listener and a client's connection is refused.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path);
}

// extraEntries has to start with a comma; configDocument(3) gives
// {"status":1,"configs":[{"name":"modelsVersion","value":3}]}.
QByteArray configDocument(int modelsVersion, const QByteArray &extraEntries = {})
{
    return R"({"status":1,"configs":[{"name":"modelsVersion","value":)" + QByteArray::number(modelsVersion) + "}"
         + extraEntries + "]}";
}

// Each id becomes a full model object whose productName is the id, with commas between objects;
// its apiKey "real-key" never comes back, because check() expects every default model to report
// "key".
QByteArray modelsDocument(const QStringList &ids)
{
    QByteArray models;
    for (const QString &id : ids) {
        if (!models.isEmpty())
            models += ',';
        models += R"({"id":")" + id.toUtf8() + R"(","productName":")" + id.toUtf8()
                + R"(","modelId":"m","baseUrl":"https://api.example.invalid","publisher":"P","apiKey":"real-key",)"
                  R"("temperature":0.5,"maxTokens":1024,"type":"ModelType.gemini","feature":0,"sort":1})";
    }
    return R"({"status":1,"models":[)" + models + "]}";
}

// The service's status lines, matched character for character, including the untranslated text it
// uses when a check starts.
const QString checking = QStringLiteral("BackgroundService: 正在检查配置...");
const QString downloading = QStringLiteral("Downloading config...");
const QString downloadingBackup = QStringLiteral("Downloading config from backup...");
const QString modelsBackup = QStringLiteral("Downloading models from backup...");
const QString done = QStringLiteral("Config and models downloaded.");

// Gives the first argument of every emission, in the order the signal fired.
QStringList strings(const QSignalSpy &spy)
{
    QStringList out;
    for (const QList<QVariant> &args : spy)
        out.append(args.at(0).toString());
    return out;
}

// Compares status lines; an expected line ending in "*" matches by prefix.
bool linesMatch(const QStringList &actual, const QStringList &expected)
{
    if (actual.size() != expected.size())
        return false;
    for (int i = 0; i < actual.size(); ++i) {
        const QString &e = expected[i];
        if (e.endsWith(u'*') ? !actual[i].startsWith(e.chopped(1)) : actual[i] != e)
            return false;
    }
    return true;
}

// Gives the ids in the order AIModel::getDefaultModels returns them, so a test can compare the
// order as well as the contents.
QStringList defaultIds()
{
    QStringList out;
    for (const AIModel &m : AIModel::getDefaultModels())
        out.append(m.id());
    return out;
}

} // namespace

// Route has to be registered as a metatype before QTest::addColumn<Route> and QFETCH can carry it
// in a QVariant.
Q_DECLARE_METATYPE(Route)

class TestBackgroundService final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { ParvelloTest::isolate(); }
    void init();
    void cleanup();

    void check_data();
    void check();
    void configValuesAreStoredAsText();
    void disableListSparesTheUsersChoice();
    void stopDuringSlowAnswerAndDestroy();
    void timerRepeatsTheCheck();
    void bigModelsDocument();
    void processDocumentsDirectly();
    void processInstance();

private:
    void pointAt(const QHash<QString, Route> &routes);

    std::unique_ptr<ScriptedServer> _server;
    std::unique_ptr<BackgroundService> _service;
};

// Each test function gets cleared preferences, a server on a new port and a new service, so routes
// and URLs from an earlier test can never be reached.
void TestBackgroundService::init()
{
    ParvelloTest::resetPreferences();
    _server = std::make_unique<ScriptedServer>();
    _service = std::make_unique<BackgroundService>();
}

// The service is destroyed first, while the server it talks to still exists.
void TestBackgroundService::cleanup()
{
    _service.reset();
    _server.reset();
}

// Writes all four URL settings: a path not given in routes answers 404, and a Refused route points
// its setting at a closed port, so the server logs no request for that path.
void TestBackgroundService::pointAt(const QHash<QString, Route> &routes)
{
    const QList<std::pair<const char *, const char *>> keys = {{"downCfgUrl", "/cfg"},
                                                                {"downCfgUrlbackup", "/cfg-backup"},
                                                                {"downModelsUrl", "/models"},
                                                                {"backupModelsUrl", "/models-backup"}};
    for (const auto &[key, path] : keys) {
        const Route route = routes.value(QString::fromLatin1(path), answer(404));
        _server->setRoute(QString::fromLatin1(path), route);
        const QString url = route.kind == Route::Kind::Refused ? closedPortUrl(QString::fromLatin1(path))
                                                               : _server->url(QString::fromLatin1(path));
        QVERIFY(AppSetting::setUserStringConfig(QString::fromLatin1(key), url));
    }
}

void TestBackgroundService::check_data()
{
    // The other columns hold the expected status lines, the paths requested in order, readiness,
    // the stored models version afterwards, and the ids of the built-in models.
    QTest::addColumn<int>("cachedVersion"); // -1: no list cached
    QTest::addColumn<Route>("cfg");
    QTest::addColumn<Route>("cfgBackup");
    QTest::addColumn<Route>("models");
    QTest::addColumn<Route>("modelsBackup");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<int>("versionAfter");
    QTest::addColumn<QStringList>("builtInIds");

    const QStringList fresh = {"new-a", "new-b"};
    const QStringList cached = {"cached-model"};
    QStringList fallback;
    // These ids are expected when no list was cached and none could be downloaded.
    for (const AIModel &m : AIModel::fallbackModels())
        fallback.append(m.id());
    const Route cfg3 = answer(200, configDocument(3));
    const Route cfg4 = answer(200, configDocument(4));
    const Route freshModels = answer(200, modelsDocument(fresh));

    QTest::newRow("first run downloads config and models")
        << -1 << cfg3 << answer(404) << freshModels << answer(404) << QStringList{checking, downloading, done}
        << QStringList{"/cfg", "/models"} << true << 3 << fresh;
    // The downloaded version 3 equals the cached 3, so no models request is made even though
    // /models would answer, and the cached list stays.
    QTest::newRow("cached list, equal version: no models request")
        << 3 << cfg3 << answer(404) << freshModels << freshModels << QStringList{checking, downloading, done}
        << QStringList{"/cfg"} << true << 3 << cached;
    QTest::newRow("version bump 3 to 4 downloads and caches")
        << 3 << cfg4 << answer(404) << freshModels << answer(404) << QStringList{checking, downloading, done}
        << QStringList{"/cfg", "/models"} << true << 4 << fresh;
    // A 404 is a failure even though its body is a valid config document.
    QTest::newRow("primary config 404 falls back to the backup")
        << -1 << answer(404, R"({"status":1,"configs":[]})") << cfg3 << freshModels << answer(404)
        << QStringList{checking, downloading, "Error downloading config: Failed to load config: 404", downloadingBackup,
                       done}
        << QStringList{"/cfg", "/cfg-backup", "/models"} << true << 3 << fresh;
    // The body claims version 9, but a 500 is not read, so the version comes from the backup, 3.
    QTest::newRow("primary config 500 is a failure, not an answer")
        << -1 << answer(500, configDocument(9)) << cfg3 << freshModels << answer(404)
        << QStringList{checking, downloading, "Error downloading config: Server error: 500", downloadingBackup, done}
        << QStringList{"/cfg", "/cfg-backup", "/models"} << true << 3 << fresh;
    QTest::newRow("config body not JSON")
        << -1 << answer(200, "<html>maintenance</html>") << cfg3 << freshModels << answer(404)
        << QStringList{checking, downloading, "Error downloading config: Invalid JSON: *", downloadingBackup, done}
        << QStringList{"/cfg", "/cfg-backup", "/models"} << true << 3 << fresh;
    QTest::newRow("config body a JSON array")
        << -1 << answer(200, "[1,2]") << cfg3 << freshModels << answer(404)
        << QStringList{checking, downloading, "Error downloading config: The answer is not a JSON object",
                       downloadingBackup, done}
        << QStringList{"/cfg", "/cfg-backup", "/models"} << true << 3 << fresh;
    // "status" has to be a JSON number; the text "1" is rejected as a bad format.
    QTest::newRow("config status given as text")
        << -1 << answer(200, R"({"status":"1","configs":[{"name":"modelsVersion","value":7}]})") << cfg3
        << freshModels << answer(404)
        << QStringList{checking, downloading, "Error downloading config: Invalid config data format",
                       downloadingBackup, done}
        << QStringList{"/cfg", "/cfg-backup", "/models"} << true << 3 << fresh;
    QTest::newRow("config without configs")
        << -1 << answer(200, R"({"status":1})") << cfg3 << freshModels << answer(404)
        << QStringList{checking, downloading, "Error downloading config: Invalid config data format",
                       downloadingBackup, done}
        << QStringList{"/cfg", "/cfg-backup", "/models"} << true << 3 << fresh;
    // An entry whose name is not text fails the whole document; by contrast, in
    // configValuesAreStoredAsText an entry with no name is simply skipped.
    QTest::newRow("config name not text fails the document")
        << -1 << answer(200, R"({"status":1,"configs":[{"name":5,"value":"x"}]})") << cfg3 << freshModels
        << answer(404)
        << QStringList{checking, downloading, "Error downloading config: A config entry's name is not text",
                       downloadingBackup, done}
        << QStringList{"/cfg", "/cfg-backup", "/models"} << true << 3 << fresh;
    // 5000 nested arrays must be reported as Invalid JSON and lead to the backup.
    QTest::newRow("deeply nested config")
        << -1 << answer(200, QByteArray(5000, '[') + QByteArray(5000, ']')) << cfg3 << freshModels << answer(404)
        << QStringList{checking, downloading, "Error downloading config: Invalid JSON: *", downloadingBackup, done}
        << QStringList{"/cfg", "/cfg-backup", "/models"} << true << 3 << fresh;
    // Nothing listens at the primary address, so /cfg never reaches the server and only the error
    // line shows the attempt.
    QTest::newRow("primary config refuses the connection")
        << -1 << refused() << cfg3 << freshModels << answer(404)
        << QStringList{checking, downloading, "Error downloading config: The server refused the connection", downloadingBackup, done}
        << QStringList{"/cfg-backup", "/models"} << true << 3 << fresh;
    // With no config there is no models request; no list was cached, so the service stays not
    // ready, the version keeps its default of 0, and the fallback models apply.
    QTest::newRow("both config addresses fail: no models request, not ready")
        << -1 << answer(404) << answer(503)
        << freshModels << freshModels
        << QStringList{checking, downloading, "Error downloading config: Failed to load config: 404", downloadingBackup,
                       "Error downloading config: Server error: 503"}
        << QStringList{"/cfg", "/cfg-backup"} << false << 0 << fallback;
    // A backup answer with status 0 fails, but the cached list keeps the service ready at version
    // 2.
    QTest::newRow("backup config invalid")
        << 2 << answer(404) << answer(200, R"({"status":0,"configs":[]})") << freshModels << freshModels
        << QStringList{checking, downloading, "Error downloading config: Failed to load config: 404", downloadingBackup,
                       "Error downloading config: Invalid config data format"}
        << QStringList{"/cfg", "/cfg-backup"} << true << 2 << cached;
    QTest::newRow("primary models 404 falls back to the backup")
        << -1 << cfg3 << answer(404) << answer(404) << freshModels
        << QStringList{checking, downloading, modelsBackup, done} << QStringList{"/cfg", "/models", "/models-backup"}
        << true << 3 << fresh;
    QTest::newRow("primary models not JSON")
        << -1 << cfg3 << answer(404) << answer(200, "not json") << freshModels
        << QStringList{checking, downloading, "Error downloading models: Invalid JSON: *", modelsBackup, done}
        << QStringList{"/cfg", "/models", "/models-backup"} << true << 3 << fresh;
    // A models answer whose status is text moves on to the backup without an error line, whereas a
    // config answer like that does produce one.
    QTest::newRow("primary models status as text")
        << -1 << cfg3 << answer(404) << answer(200, R"({"status":"1","models":[]})") << freshModels
        << QStringList{checking, downloading, modelsBackup, done} << QStringList{"/cfg", "/models", "/models-backup"}
        << true << 3 << fresh;
    QTest::newRow("primary models list unreadable")
        << -1 << cfg3 << answer(404) << answer(200, R"({"status":1,"models":[{"id":"x","sort":"3"}]})")
        << freshModels << QStringList{checking, downloading, modelsBackup, done}
        << QStringList{"/cfg", "/models", "/models-backup"} << true << 3 << fresh;
    // The newer version 4 is never stored, because neither models address delivered; the cached
    // list stays byte for byte, as checked after the run.
    QTest::newRow("both models addresses fail: cache and version kept")
        << 3 << cfg4 << answer(404) << answer(500) << answer(404)
        << QStringList{checking, downloading, "Error downloading models: Server error: 500", modelsBackup,
                       "Error downloading models: Failed to load models: 404"}
        << QStringList{"/cfg", "/models", "/models-backup"} << true << 3 << cached;
    QTest::newRow("backup models invalid on a first run: not ready")
        << -1 << cfg3 << answer(404) << answer(404) << answer(200, R"({"status":1})")
        << QStringList{checking, downloading, modelsBackup, "Error downloading models: Invalid models data format"}
        << QStringList{"/cfg", "/models", "/models-backup"} << false << 0 << fallback;
    // The 300 ms timeout set in check() makes the hung request fail quickly.
    QTest::newRow("slow primary config times out and the backup answers")
        << -1 << hang() << cfg3 << freshModels << answer(404)
        << QStringList{checking, downloading, "Error downloading config: The server did not answer in time", downloadingBackup, done}
        << QStringList{"/cfg", "/cfg-backup", "/models"} << true << 3 << fresh;
}

void TestBackgroundService::check()
{
    QFETCH(int, cachedVersion);
    QFETCH(Route, cfg);
    QFETCH(Route, cfgBackup);
    QFETCH(Route, models);
    QFETCH(Route, modelsBackup);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, paths);
    QFETCH(bool, ready);
    QFETCH(int, versionAfter);
    QFETCH(QStringList, builtInIds);

    pointAt({{"/cfg", cfg}, {"/cfg-backup", cfgBackup}, {"/models", models}, {"/models-backup", modelsBackup}});
    QString cachedText;
    if (cachedVersion >= 0) {
        // The cached list is stored encrypted, as the service keeps it, and holds only an id.
        cachedText = EncryptionUtil::encryptAES(QStringLiteral(R"([{"id":"cached-model"}])"));
        QVERIFY(AppSetting::setUserStringConfig(QStringLiteral("keyDefaultModels"), cachedText));
        QVERIFY(AppSetting::setUserIntConfig(QStringLiteral("keyCurrentModelsVersion"), cachedVersion));
    }
    // A short timeout keeps the Hang row well inside the 5 s wait.
    _service->setRequestTimeout(300ms);

    QSignalSpy status(_service.get(), &BackgroundService::statusTextChanged);
    QSignalSpy readySpy(_service.get(), &BackgroundService::readyChanged);
    QSignalSpy finished(_service.get(), &BackgroundService::checkFinished);
    _service->start();
    // A cached list lets the main window go on before any answer arrives.
    QCOMPARE(_service->isReady(), cachedVersion >= 0);
    QVERIFY(finished.wait(5000));

    QVERIFY2(linesMatch(strings(status), lines), qPrintable(strings(status).join(u'\n')));
    QCOMPARE(_service->statusText(), strings(status).last());
    for (const QString &line : strings(status))
        QVERIFY2(!line.contains(QStringLiteral("127.0.0.1")), qPrintable(line)); // addresses are never shown
    QCOMPARE(_server->requests(), paths);
    QCOMPARE(_service->isReady(), ready);
    // Rows with a cached list are already ready during start(), so the single true emission comes
    // then and none follows the download.
    QCOMPARE(readySpy.size(), ready ? 1 : 0);
    if (ready)
        QCOMPARE(readySpy.first().at(0).toBool(), true);
    QCOMPARE(AppSetting::getUserIntConfig(QStringLiteral("keyCurrentModelsVersion"), 0), versionAfter);
    QCOMPARE(defaultIds(), builtInIds);
    // When the cache is expected to survive, its encrypted text must be unchanged, not rewritten.
    if (builtInIds == QStringList{"cached-model"})
        QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("keyDefaultModels"), {}), cachedText);
    // The cached model has no apiKey at all, yet it too has to report "key".
    for (const AIModel &m : AIModel::getDefaultModels())
        QCOMPARE(m.apiKey(), QStringLiteral("key"));
}

// Every named entry with a non-null value is stored as text: true becomes "true", 0.25 becomes
// "0.25", an array becomes compact JSON, and the typed getters still read them back.
void TestBackgroundService::configValuesAreStoredAsText()
{
    pointAt({{"/cfg", answer(200, configDocument(1, R"(,
        {"name":"use_cdn","value":true},
        {"name":"proxyurl_index","value":2},
        {"name":"ai_system_prompts","value":"Sei hilfsbereit. 你好"},
        {"name":"temperatureHint","value":0.25},
        {"name":"proxy_urls","value":["a","b"]},
        {"name":"skippedNull","value":null},
        {"value":"no name"},
        {"name":"noValue"})"))},
             {"/models", answer(200, modelsDocument({"m"}))}});
    QSignalSpy finished(_service.get(), &BackgroundService::checkFinished);
    _service->start();
    QVERIFY(finished.wait(5000));
    QCOMPARE(_service->statusText(), done);

    const auto storedType = [](const char *key) {
        return PreferencesStore::instance().value(QString::fromLatin1(key))->type;
    };
    QCOMPARE(storedType("use_cdn"), PreferencesStore::Type::String);
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("use_cdn"), {}), QStringLiteral("true"));
    QCOMPARE(AppSetting::getUserBoolConfig(QStringLiteral("use_cdn"), false), true);
    QCOMPARE(storedType("proxyurl_index"), PreferencesStore::Type::String);
    QCOMPARE(AppSetting::getUserIntConfig(QStringLiteral("proxyurl_index"), -1), 2);
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("ai_system_prompts"), {}),
             QStringLiteral("Sei hilfsbereit. 你好"));
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("temperatureHint"), {}), QStringLiteral("0.25"));
    QCOMPARE(AppSetting::getUserStringConfig(QStringLiteral("proxy_urls"), {}), QStringLiteral(R"(["a","b"])"));
    // modelsVersion is stored like any other entry and reads back as the int 1.
    QCOMPARE(AppSetting::getUserIntConfig(QStringLiteral("modelsVersion"), 0), 1);
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("skippedNull")));
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("noValue")));
}

// A model the user switched on stays on after a later download, even when
// it is on the disable list; ids seen for the first time start off.
void TestBackgroundService::disableListSparesTheUsersChoice()
{
    // The user has already switched "QWen Plus" on before any download.
    QVERIFY(AppSetting::setUserBoolConfig(QStringLiteral("QWen Plus"), true));
    pointAt({{"/cfg", answer(200, configDocument(1))},
             {"/models", answer(200, modelsDocument({"QWen Plus", "phi-2", "Fresh"}))}});
    QSignalSpy finished(_service.get(), &BackgroundService::checkFinished);
    _service->start();
    QVERIFY(finished.wait(5000));
    QCOMPARE(_service->statusText(), done);

    QCOMPARE(AppSetting::getUserBoolConfig(QStringLiteral("QWen Plus"), false), true);
    // phi-2 and "LLAMA 3.3 70B" are stored as false; LLAMA is not even in the downloaded list.
    QCOMPARE(AppSetting::getUserBoolConfig(QStringLiteral("phi-2"), true), false);
    QCOMPARE(AppSetting::getUserBoolConfig(QStringLiteral("LLAMA 3.3 70B"), true), false);
    // "Fresh" gets no stored setting, yet it still appears among the enabled models below.
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("Fresh")));
    QStringList enabled;
    for (const AIModel &m : AIModel::getAllEnabledModels())
        enabled.append(m.id());
    // The enabled list follows the downloaded order, leaving out phi-2.
    QCOMPARE(enabled, QStringList({"QWen Plus", "Fresh"}));

    // The configuration can replace the list; pieces are taken as they are.
    _service->stop();
    // "Fresh; Other" is split on ';' without trimming, so the second piece is " Other" with a
    // leading space, and plain "Other" gets no setting.
    pointAt({{"/cfg", answer(200, configDocument(2, R"(,{"name":"defaultInitDisableModels","value":"Fresh; Other"})"))},
             {"/models", answer(200, modelsDocument({"Fresh", "Other"}))}});
    _service->start();
    QVERIFY(finished.wait(5000));
    QCOMPARE(AppSetting::getUserBoolConfig(QStringLiteral("Fresh"), true), false);
    QCOMPARE(AppSetting::getUserBoolConfig(QStringLiteral(" Other"), true), false);
    QVERIFY(!AppSetting::isConfigExist(QStringLiteral("Other")));
}

void TestBackgroundService::stopDuringSlowAnswerAndDestroy()
{
    pointAt({{"/cfg", hang()}});
    QSignalSpy status(_service.get(), &BackgroundService::statusTextChanged);
    _service->start();
    _service->start(); // idempotent: still one request
    // QTRY_COMPARE runs the event loop until the server has logged the single request.
    QTRY_COMPARE(_server->requests(), QStringList({"/cfg"}));
    QCOMPARE(_service->statusText(), downloading);
    QCOMPARE(_service->isReady(), false);
    _service->stop();
    QVERIFY(!_service->isStarted());

    // Destroying the service while the answer is outstanding drops the
    // connection and writes nothing more.
    const int linesBefore = int(status.size());
    // A QPointer becomes null when its QObject is destroyed, which shows that reset() really
    // deleted the service.
    QPointer<BackgroundService> watch(_service.get());
    _service.reset();
    QVERIFY(!watch);
    // The server sees the dropped connection, and no status line arrives after destruction.
    QTRY_COMPARE(_server->closedConnections(), 1);
    QCOMPARE(int(status.size()), linesBefore);
}

void TestBackgroundService::timerRepeatsTheCheck()
{
    // An empty cached list with no stored version (read as 0) against configDocument(0) means
    // every check fetches only /cfg.
    QVERIFY(AppSetting::setUserStringConfig(QStringLiteral("keyDefaultModels"),
                                            EncryptionUtil::encryptAES(QStringLiteral("[]"))));
    pointAt({{"/cfg", answer(200, configDocument(0))}});
    // The default interval is 1800 s, that is 30 minutes.
    QCOMPARE(_service->checkInterval(), 1800s);
    _service->setCheckInterval(50ms);
    QSignalSpy finished(_service.get(), &BackgroundService::checkFinished);
    QSignalSpy status(_service.get(), &BackgroundService::statusTextChanged);
    // Each check emits the checking line once, so counting those lines counts the checks started.
    const auto checksStarted = [&status] { return int(strings(status).count(checking)); };
    _service->start();
    QTRY_VERIFY(finished.size() >= 3);
    QCOMPARE(_server->requests().mid(0, 3), QStringList({"/cfg", "/cfg", "/cfg"}));

    // Checks still under way run to their end after stop(); then no new
    // one starts, and a stopped service can be started again.
    _service->stop();
    // After stop, the number of finished checks catches up with the number started.
    QTRY_COMPARE(int(finished.size()), checksStarted());
    const int before = int(finished.size());
    // With a 30-minute interval only the check that start() runs at once can finish within the
    // wait.
    _service->setCheckInterval(1800s);
    _service->start();
    QTRY_COMPARE(int(finished.size()), before + 1);
    QCOMPARE(checksStarted(), before + 1);
    QCOMPARE(_service->statusText(), done);
}

// 5000 models have to load within 10 s and keep their order.
void TestBackgroundService::bigModelsDocument()
{
    QStringList ids;
    for (int i = 0; i < 5000; ++i)
        ids.append(QStringLiteral("model-%1").arg(i));
    pointAt({{"/cfg", answer(200, configDocument(8))}, {"/models", answer(200, modelsDocument(ids))}});
    QSignalSpy finished(_service.get(), &BackgroundService::checkFinished);
    _service->start();
    QVERIFY(finished.wait(10000));
    QCOMPARE(_service->statusText(), done);
    QCOMPARE(defaultIds(), ids);
}

void TestBackgroundService::processDocumentsDirectly()
{
    // After the cleared preferences, no models list is stored yet.
    QVERIFY(!BackgroundService::isModelsExist());
    const auto object = [](const QByteArray &json) { return QJsonDocument::fromJson(json).object(); };

    // A models value that is not an array, or a status other than 1, is rejected, and nothing is
    // cached.
    QVERIFY(!_service->processModels(object(R"({"status":1,"models":{}})"), 5));
    QVERIFY(!_service->processModels(object(R"({"status":2,"models":[]})"), 5));
    QVERIFY(!BackgroundService::isModelsExist());

    // An empty list is a valid list.
    QVERIFY(_service->processModels(object(R"({"status":1,"models":[]})"), 5));
    QVERIFY(BackgroundService::isModelsExist());
    // The version passed as the second argument is what gets stored.
    QCOMPARE(AppSetting::getUserIntConfig(QStringLiteral("keyCurrentModelsVersion"), 0), 5);
    QVERIFY(AIModel::getDefaultModels().isEmpty());

    // Extra keys of a downloaded model are carried in the cache and ignored.
    QVERIFY(_service->processModels(
        object(R"({"status":1,"models":[{"id":"x","capabilities":["vision"],"apiKey":"sk"}],"note":"ok"})"), 6));
    const QString plain = EncryptionUtil::decryptAES(AppSetting::getUserStringConfig(QStringLiteral("keyDefaultModels"), {}));
    QVERIFY(plain.contains(QStringLiteral("capabilities")));
    QCOMPARE(AIModel::getDefaultModels().size(), 1);
    QCOMPARE(AIModel::getDefaultModels().first().apiKey(), QStringLiteral("key"));
}

void TestBackgroundService::processInstance()
{
    BackgroundService &a = BackgroundService::instance();
    QCOMPARE(&BackgroundService::instance(), &a);
    QPointer<BackgroundService> watch(&a);
    // resetInstance deletes the singleton; the next instance() builds a new one that is not
    // started and has empty status text, and the last reset leaves no instance behind.
    BackgroundService::resetInstance();
    QVERIFY(!watch);
    BackgroundService &b = BackgroundService::instance();
    QVERIFY(!b.isStarted());
    QCOMPARE(b.statusText(), QString());
    BackgroundService::resetInstance();
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, so no GUI is needed for the sockets
// and timers.
QTEST_GUILESS_MAIN(TestBackgroundService)
#include "tst_backgroundservice.moc"
