#include "core/profiling/InspectorDebugger.h"
#include "core/foundation/ChildOutputJson.h"

#include <algorithm>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include "core/foundation/FileNameOrder.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"

namespace kiv {

namespace {

using Json = nlohmann::json;

std::optional<QString> optionalText(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    return QString::fromStdString(found->get<std::string>());
}

/// Single quotes for a POSIX shell; a quote inside becomes '\''.
QString shellQuoted(const QString &value)
{
    QString quoted = value;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

} // namespace

InspectorPHPDiagnostics InspectorPHPDiagnostics::decode(const QByteArray &json)
{
    return readChildOutputJson(json, QStringLiteral("PHP"), [](const Json &object) {
        InspectorPHPDiagnostics diagnostics;
        diagnostics.version = QString::fromStdString(object.at("version").get<std::string>());
        diagnostics.ini = optionalText(object, "ini");
        diagnostics.extensionDirectory =
            QString::fromStdString(object.at("extensionDirectory").get<std::string>());
        diagnostics.xdebug = optionalText(object, "xdebug");
        diagnostics.spx = optionalText(object, "spx");
        for (const std::string &module : object.at("modules").get<std::vector<std::string>>()) {
            diagnostics.modules << QString::fromStdString(module);
        }
        return diagnostics;
    });
}

namespace InspectorDebugger {

QCoro::Task<InspectorPHPDiagnostics> inspect(QString executable, ProfileEnvironment profile,
                                             CancellationToken cancel)
{
    EnvironmentMap environment = co_await profile(executable, cancel);
    ProcessRunner::Request request;
    request.executable = executable;
    request.arguments = {
        QStringLiteral("-r"),
        QStringLiteral(
            "echo "
            "json_encode(['version'=>PHP_VERSION,'ini'=>php_ini_loaded_file()?:null,'extensionDirectory'=>"
            "ini_get('extension_dir'),'xdebug'=>phpversion('xdebug')?:null,'spx'=>phpversion('SPX')?:null,"
            "'modules'=>get_loaded_extensions()]);")};
    request.environment = std::move(environment);
    request.timeout = 10;
    request.outputLimit = 2'000'000;
    const ProcessResult result = co_await ProcessRunner::run(std::move(request), cancel);
    result.requireSuccess();
    co_return InspectorPHPDiagnostics::decode(result.stdout.toUtf8());
}

QString configuration(const std::optional<QString> &extensionPath, int port)
{
    QStringList lines{
        QStringLiteral("; KIV local debugging. Add to the selected PHP runtime's configuration.")};
    if (extensionPath && !extensionPath->contains(QLatin1Char('\r')) &&
        !extensionPath->contains(QLatin1Char('\n')) && !extensionPath->contains(QChar(u'\0'))) {
        QString escaped = *extensionPath;
        escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
        escaped.replace(QLatin1Char('"'), QStringLiteral("\\\""));
        lines << QStringLiteral("zend_extension=\"") + escaped + QLatin1Char('"');
    }
    lines << QStringLiteral("xdebug.mode=debug,develop")
          << QStringLiteral("xdebug.start_with_request=trigger")
          << QStringLiteral("xdebug.client_host=127.0.0.1")
          << QStringLiteral("xdebug.client_port=%1").arg(port)
          << QStringLiteral("xdebug.discover_client_host=0");
    return lines.join(QLatin1Char('\n'));
}

QString command(const QString &executable, const std::optional<QString> &extensionPath,
                const QString &directory)
{
    QString text = QStringLiteral("cd ") + shellQuoted(directory) + QStringLiteral("\nXDEBUG_TRIGGER=1 ") +
                   shellQuoted(executable);
    if (extensionPath) {
        text += QStringLiteral(" -d ") + shellQuoted(QStringLiteral("zend_extension=") + *extensionPath);
    }
    return text + QStringLiteral(" -d xdebug.mode=debug,develop -d xdebug.start_with_request=trigger -d "
                                 "xdebug.client_host=127.0.0.1 -d xdebug.client_port=9003 artisan test");
}

QStringList profileFiles(const QString &folder)
{
    static const QStringList extensions{QStringLiteral("json"), QStringLiteral("xt"),
                                        QStringLiteral("gz"),   QStringLiteral("out"),
                                        QStringLiteral("txt"),  QStringLiteral("cachegrind")};
    const QDir directory(folder);
    if (!directory.exists()) {
        return {};
    }
    QFileInfoList kept;
    for (const QFileInfo &entry :
         directory.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
        const bool named = extensions.contains(entry.suffix().toLower()) ||
                           entry.fileName().startsWith(QLatin1String("cachegrind.out"));
        if (named && entry.isFile() && !entry.isSymLink()) {
            kept << entry;
        }
    }
    const FileNameOrder order;
    std::stable_sort(kept.begin(), kept.end(), [&order](const QFileInfo &first, const QFileInfo &second) {
        const QDateTime left = first.lastModified();
        const QDateTime right = second.lastModified();
        if (left != right) {
            return left > right;
        }
        return order(second.fileName(), first.fileName());
    });
    QStringList paths;
    for (const QFileInfo &entry : kept) {
        paths << entry.absoluteFilePath();
    }
    return paths;
}

} // namespace InspectorDebugger

} // namespace kiv
