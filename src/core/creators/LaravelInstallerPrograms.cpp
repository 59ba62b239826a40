// How a creation runs outside programs: one at a time, each checked against the coexistence guard,
// with its output collected and its failure turned into one sentence; and how the finished
// project reaches its destination.
#include "core/creators/LaravelInstaller.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include <QScopeGuard>
#include <QUuid>

#include "core/creators/CreatorProgram.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/CrashLeftovers.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/LastCharacters.h"
#include "core/foundation/StagingFolder.h"
#include "core/foundation/WorkspaceCoexistence.h"

namespace kiv {

namespace {

constexpr qsizetype laravelErrorTail = 6'000;
constexpr std::int64_t laravelProgramOutputLimit = 2'000'000;
constexpr double laravelProjectCopyTimeout = 1'800;

/// The "error" text of a JSON object, as some PHP tools report failures on standard output.
std::optional<QString> jsonErrorMember(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    const nlohmann::json document = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!document.is_object()) {
        return std::nullopt;
    }
    const auto error = document.find("error");
    if (error == document.end() || !error->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(error->get<std::string>());
}

} // namespace

QString LaravelInstaller::failureMessage(const ProcessResult &result)
{
    if (!result.stderr.trimmed().isEmpty()) {
        try {
            result.requireSuccess();
        } catch (const KIVError &error) {
            return error.message();
        }
    }
    if (const std::optional<QString> error = jsonErrorMember(result.stdout.trimmed());
        error && !error->trimmed().isEmpty()) {
        return lastCharacters(*error, laravelErrorTail);
    }
    if (!result.stdout.isEmpty()) {
        return lastCharacters(result.stdout, laravelErrorTail);
    }
    try {
        result.requireSuccess();
    } catch (const KIVError &error) {
        return error.message();
    }
    return QStringLiteral("The command exited with status %1.").arg(result.exitCode);
}

QCoro::Task<ProcessResult> LaravelInstaller::execute(QString executable, QStringList arguments,
                                                     QString directory, EnvironmentMap environment,
                                                     double timeout, CancellationToken cancel)
{
    // The sibling app may have started on the shared data folder since the last program.
    WorkspaceCoexistence::require(m_context.root.path());
    QCoro::Task<ProcessResult> running =
        runCreatorProgram(std::move(executable), std::move(arguments), std::move(directory),
                          std::move(environment), timeout, laravelProgramOutputLimit, std::move(cancel));
    ProcessResult result = co_await std::move(running);
    appendOutput(result.stdout);
    appendOutput(result.stderr);
    if (result.exitCode == 0 && result.signal == 0) {
        co_return result;
    }
    throw KIVError(failureMessage(result));
}

QCoro::Task<> LaravelInstaller::moveFolder(QString from, QString to, QString stage, CancellationToken cancel)
{
    try {
        FileCommit::renameNoReplace(from, to);
        co_return;
    } catch (const std::system_error &error) {
        if (error.code() != std::errc::cross_device_link) {
            throw;
        }
    }
    // The temporary folder lies on another file system: copy into a hidden folder beside the
    // destination, so the destination still appears in one rename, whole or not at all.
    // The copy lies in the user's folder, so the working folder records it before it exists: a
    // launch after a crash removes exactly that path and nothing else there.
    const QString parent = parentPath(absolutePath(to));
    const QUuid id = QUuid::createUuid();
    CrashLeftovers::recordCreationCopy(stage, parent + u'/' + CrashLeftovers::creationCopyPrefix +
                                                  id.toString(QUuid::WithoutBraces).toUpper());
    const auto forget = qScopeGuard([&stage] { CrashLeftovers::dropCreationCopyRecord(stage); });
    StagingFolder copy(parent, CrashLeftovers::creationCopyPrefix, id);
    const QString copyProgram =
        KIVPaths::executable(QStringLiteral("cp")).value_or(QStringLiteral("/bin/cp"));
    QStringList arguments{QStringLiteral("-a"), QStringLiteral("--"), from + QStringLiteral("/."),
                          copy.path()};
    QCoro::Task<ProcessResult> copying =
        runRequiredProgram(copyProgram, std::move(arguments), std::nullopt, {}, laravelProjectCopyTimeout,
                           laravelProgramOutputLimit, std::move(cancel));
    co_await std::move(copying);
    FileCommit::renameNoReplace(copy.path(), to);
    copy.release();
}

} // namespace kiv
