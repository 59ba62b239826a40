#include "core/phpbuild/ParityStepRunner.h"

#include <cstdint>
#include <utility>

#include <QFileInfo>

#include "core/foundation/KIVError.h"
#include "core/foundation/LastCharacters.h"
#include "core/foundation/ProcessRunner.h"
#include "core/php/PHPConfiguration.h"

namespace kiv {

namespace {

// The slowest parity build, ImageMagick's compile, takes minutes on a loaded machine.
constexpr double stepTimeout = 1'800;
constexpr std::int64_t streamLimit = 1'000'000;
constexpr qsizetype errorTail = 6'000;

} // namespace

ParityStepRunner::ParityStepRunner(QString directory, EnvironmentMap environment)
    : m_directory(std::move(directory))
    , m_environment(std::move(environment))
{}

QString ParityStepRunner::logFolder() const
{
    return m_directory + QStringLiteral("/parity-logs");
}

QCoro::Task<ProcessResult> ParityStepRunner::run(QString program, QStringList arguments, QString folder,
                                                 EnvironmentMap extra, bool allowFailure,
                                                 CancellationToken cancel)
{
    const QString step = QString::number(++m_count) + QLatin1Char('-') + QFileInfo(folder).fileName() +
                         QLatin1Char('-') + QFileInfo(program).fileName();
    EnvironmentMap environment = m_environment;
    for (auto &[name, value] : extra) {
        environment[name] = std::move(value);
    }
    ProcessRunner::Request request{
        .executable = std::move(program),
        .arguments = std::move(arguments),
        .directory = std::move(folder),
        .environment = std::move(environment),
        .timeout = stepTimeout,
        .outputLimit = streamLimit,
    };
    ProcessResult result = co_await ProcessRunner::run(std::move(request), cancel);
    const QString log = result.stdout + QLatin1Char('\n') + result.stderr;
    PHPConfiguration::writePrivate(log.toUtf8(),
                                   logFolder() + QLatin1Char('/') + step + QStringLiteral(".log"));
    if (allowFailure || (result.exitCode == 0 && result.signal == 0)) {
        co_return result;
    }
    throw KIVError(QStringLiteral("PHP library preparation failed during ") + step + QStringLiteral(".\n") +
                   lastCharacters(log, errorTail));
}

} // namespace kiv
