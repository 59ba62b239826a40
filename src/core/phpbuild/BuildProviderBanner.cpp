#include "core/phpbuild/BuildProviderBanner.h"

#include <utility>

#include <QStringList>

#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessResult.h"
#include "core/foundation/ProcessRunner.h"

namespace kiv::BuildProviderBanner {

namespace {

const QString providerLine = QStringLiteral("Built by KIV");

QString copyrightLine(const QString &version)
{
    return version.startsWith(QLatin1String("8.6."))
               ? QStringLiteral("Copyright \u00A9 The PHP Group and Contributors")
               : QStringLiteral("Copyright (c) The PHP Group");
}

} // namespace

void validateBanner(const QString &output, const QString &version, const QString &serverAPI)
{
    const QStringList lines = output.split(QLatin1Char('\n'));
    const QString firstLine =
        QStringLiteral("PHP ") + version + QStringLiteral(" (") + serverAPI + QStringLiteral(") (built: ");
    const bool valid = lines.size() >= 4 && lines[0].startsWith(firstLine) &&
                       lines[1] == copyrightLine(version) && lines[2] == providerLine &&
                       lines[3].startsWith(QLatin1String("Zend Engine v")) && lines.count(providerLine) == 1;
    if (!valid) {
        throw KIVError(QStringLiteral(
            "The completed PHP release is missing KIV's build provider or the upstream version credits."));
    }
}

QCoro::Task<> validateBuildProvider(QString php, QString fpm, QString version, EnvironmentMap environment,
                                    CancellationToken cancel)
{
    const std::pair<QString, QString> programs[] = {{php, cliServerAPI}, {fpm, fpmServerAPI}};
    for (const auto &[program, serverAPI] : programs) {
        ProcessRunner::Request request{
            .executable = program,
            .arguments = {QStringLiteral("-n"), QStringLiteral("-v")},
            .environment = environment,
            .timeout = 15,
            .outputLimit = 2'000'000,
        };
        const ProcessResult result = co_await ProcessRunner::run(std::move(request), cancel);
        result.requireSuccess();
        validateBanner(result.stdout, version, serverAPI);
        if (!result.stderr.isEmpty()) {
            throw KIVError(QStringLiteral("The KIV PHP version banner emitted a startup warning."));
        }
    }
}

} // namespace kiv::BuildProviderBanner
