// The structural and behaviour checks of downloaded programs.
#include "core/packages/php/ManagedPHPInstaller.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QFile>

#include <nlohmann/json.hpp>

#include "core/foundation/ChildOutputJson.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SystemError.h"
#include "core/packages/archives/ProgramCheck.h"

namespace kiv::ManagedPHPInstaller {

namespace {

const QString wrongReport = QStringLiteral(
    "PHP did not report the requested version and required extensions. The download was discarded.");
const QString wrongFpm =
    QStringLiteral("PHP-FPM does not match the requested PHP version. The download was discarded.");

ProcessRunner::Request probeRequest(const QString &executable, QStringList arguments)
{
    return ProcessRunner::Request{
        .executable = executable,
        .arguments = std::move(arguments),
        .environment = {{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin:/usr/sbin:/sbin")}},
        .removingEnvironment =
            {
                QStringLiteral("PHPRC"),
                QStringLiteral("PHP_INI_SCAN_DIR"),
                QStringLiteral("DYLD_LIBRARY_PATH"),
                QStringLiteral("DYLD_FALLBACK_LIBRARY_PATH"),
                QStringLiteral("DYLD_INSERT_LIBRARIES"),
                QStringLiteral("LD_LIBRARY_PATH"),
                QStringLiteral("LD_PRELOAD"),
                QStringLiteral("LD_AUDIT"),
            },
        .timeout = 15,
        .outputLimit = 2'000'000,
    };
}

} // namespace

void from_json(const nlohmann::json &json, Probe &probe)
{
    json.at("version").get_to(probe.version);
    json.at("sapi").get_to(probe.sapi);
    json.at("modules").get_to(probe.modules);
}

const std::set<QString> &requiredModules()
{
    static const std::set<QString> modules{
        QStringLiteral("bcmath"), QStringLiteral("ctype"),     QStringLiteral("curl"),
        QStringLiteral("dom"),    QStringLiteral("fileinfo"),  QStringLiteral("filter"),
        QStringLiteral("hash"),   QStringLiteral("mbstring"),  QStringLiteral("openssl"),
        QStringLiteral("pdo"),    QStringLiteral("pdo_mysql"), QStringLiteral("pdo_sqlite"),
        QStringLiteral("phar"),   QStringLiteral("session"),   QStringLiteral("tokenizer"),
        QStringLiteral("xml"),    QStringLiteral("xmlreader"), QStringLiteral("xmlwriter"),
        QStringLiteral("zip"),
    };
    return modules;
}

void validateMachO(QByteArrayView data, const QString &architecture, bool isExtension)
{
    ProgramCheck::validate(data, architecture, isExtension);
}

void validateMachOFile(const QString &path, const QString &architecture, bool isExtension)
{
    ProgramCheck::validateFile(path, architecture, isExtension);
}

QCoro::Task<> verifyBinaries(QString directory, QString expectedVersion, CancellationToken cancel,
                             QStringList moduleArguments)
{
    const QStringList probeArguments =
        QStringList{QStringLiteral("-n")} + moduleArguments +
        QStringList{
            QStringLiteral("-r"),
            QStringLiteral(
                "echo "
                "json_encode(['version'=>PHP_VERSION,'sapi'=>PHP_SAPI,'modules'=>get_loaded_extensions()]);"),
        };

    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    ProcessRunner::Request cliRequest = probeRequest(directory + QStringLiteral("/php"), probeArguments);
    if (!moduleArguments.isEmpty()) {
        // A loaded Xdebug stays quiet: the probe's output must be the JSON object alone.
        cliRequest.environment.insert_or_assign(QStringLiteral("XDEBUG_MODE"), QStringLiteral("off"));
    }
    const ProcessResult cli = co_await ProcessRunner::run(std::move(cliRequest), cancel);
    cli.requireSuccess();
    const Probe probe = readChildOutputJson(cli.stdout.toUtf8(), QStringLiteral("PHP"),
                                            [](const nlohmann::json &json) { return json.get<Probe>(); });
    std::set<QString> reported;
    for (const QString &module : probe.modules) {
        reported.insert(module.toLower());
    }
    const bool hasAllModules =
        std::includes(reported.begin(), reported.end(), requiredModules().begin(), requiredModules().end());
    if (probe.version != expectedVersion || probe.sapi != QLatin1String("cli") || !hasAllModules) {
        throw KIVError(wrongReport);
    }

    const QStringList versionArguments{QStringLiteral("-n"), QStringLiteral("-v")};
    ProcessRunner::Request fpmRequest =
        probeRequest(directory + QStringLiteral("/php-fpm"), versionArguments);
    const ProcessResult fpm = co_await ProcessRunner::run(std::move(fpmRequest), cancel);
    fpm.requireSuccess();
    if (!fpm.stdout.startsWith(QStringLiteral("PHP ") + expectedVersion + QStringLiteral(" (fpm-fcgi)"))) {
        throw KIVError(wrongFpm);
    }
}

} // namespace kiv::ManagedPHPInstaller
