#include "core/phpbuild/BuildStepRunner.h"

#include <sys/utsname.h>

#include <exception>
#include <functional>
#include <utility>

#include <QFileInfo>

#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessResult.h"
#include "core/foundation/ProcessRunner.h"
#include "core/php/PHPConfiguration.h"

namespace kiv::BuildStepRunner {

namespace {

constexpr qsizetype errorTail = 6'000;

bool isX8664()
{
    utsname name = {};
    return ::uname(&name) == 0 && QByteArray(name.machine) == "x86_64";
}

QString tail(const QString &text)
{
    return text.size() > errorTail ? text.right(errorTail) : text;
}

QString describe(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return describeError(error);
    }
}

/// Runs one step's process. When it cannot run at all, `logged` of the reason goes to `log` (as far
/// as the log can be written) and the failure passes on.
QCoro::Task<ProcessResult> runLogged(ProcessRunner::Request request, QString log,
                                     std::function<QString(const QString &description)> logged,
                                     CancellationToken cancel)
{
    ProcessResult result;
    std::exception_ptr failure;
    try {
        result = co_await ProcessRunner::run(std::move(request), cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            PHPConfiguration::writePrivate(logged(describe(failure)).toUtf8(), log);
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
    co_return result;
}

} // namespace

QCoro::Task<> command(QString program, QStringList arguments, QString source, EnvironmentMap environment,
                      QString logs, QString name, double timeout, CancellationToken cancel)
{
    cancel.throwIfCancelled();
    const QString logFolder = KIVPaths::ensureDirectory(logs + QStringLiteral("/logs"));
    const QString log = logFolder + QLatin1Char('/') + name + QStringLiteral(".log");
    ProcessRunner::Request request{
        .executable = program,
        .arguments = arguments,
        .directory = source,
        .environment = std::move(environment),
        .timeout = isX8664() ? timeout * 3 : timeout,
        .outputLimit = 4'000'000,
    };
    ProcessResult result;
    try {
        const auto logged = [](const QString &description) { return description; };
        QCoro::Task<ProcessResult> running = runLogged(std::move(request), log, logged, cancel);
        result = co_await std::move(running);
    } catch (...) {
        throw KIVError(QStringLiteral("PHP preparation failed during ") + name + QStringLiteral(": ") +
                       describe(std::current_exception()));
    }
    PHPConfiguration::writePrivate((result.stdout + QLatin1Char('\n') + result.stderr).toUtf8(), log);
    if (result.exitCode != 0 || result.signal != 0) {
        throw KIVError(QStringLiteral("PHP preparation failed during ") + name + QStringLiteral(".\n") +
                       tail(result.stdout) + QLatin1Char('\n') + result.stderr);
    }
}

QString libraryStepLabel(const QStringList &arguments)
{
    if (!arguments.isEmpty() && arguments.front() == QLatin1String("-S")) {
        return QStringLiteral("configure");
    }
    if (!arguments.isEmpty() && arguments.front() == QLatin1String("--build")) {
        return QStringLiteral("build");
    }
    if ((!arguments.isEmpty() && arguments.front() == QLatin1String("--install")) ||
        arguments.contains(QStringLiteral("install"))) {
        return QStringLiteral("install");
    }
    return QStringLiteral("compile");
}

LibraryStepRunner::LibraryStepRunner(QString directory, EnvironmentMap environment)
    : m_directory(std::move(directory))
    , m_environment(std::move(environment))
{}

QCoro::Task<> LibraryStepRunner::run(QString program, QStringList arguments, QString folder,
                                     EnvironmentMap extra, CancellationToken cancel)
{
    const int number = ++m_count;
    const QString step = QFileInfo(folder).fileName() + QLatin1Char('-') + QFileInfo(program).fileName() +
                         QLatin1Char('-') + libraryStepLabel(arguments);
    const QString logFolder = KIVPaths::ensureDirectory(m_directory + QStringLiteral("/logs"));
    const QString log = logFolder + QLatin1Char('/') + QString::asprintf("%03d", number) + QLatin1Char('-') +
                        step + QStringLiteral(".log");
    EnvironmentMap environment = m_environment;
    for (const auto &[key, value] : extra) {
        environment[key] = value;
    }
    ProcessRunner::Request request{
        .executable = program,
        .arguments = arguments,
        .directory = folder,
        .environment = std::move(environment),
        .timeout = 600,
        .outputLimit = 1'000'000,
    };
    const auto logged = [step](const QString &description) {
        return step + QStringLiteral(": ") + description + QLatin1Char('\n');
    };
    QCoro::Task<ProcessResult> running = runLogged(std::move(request), log, logged, cancel);
    const ProcessResult result = co_await std::move(running);
    const QString text = result.stdout + QLatin1Char('\n') + result.stderr;
    PHPConfiguration::writePrivate(text.toUtf8(), log);
    if (result.exitCode != 0 || result.signal != 0) {
        throw KIVError(QStringLiteral("PHP library preparation failed during ") + step +
                       QStringLiteral(".\n") + tail(text));
    }
}

} // namespace kiv::BuildStepRunner
