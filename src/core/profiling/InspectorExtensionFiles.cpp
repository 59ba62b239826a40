#include "core/profiling/InspectorExtensionFiles.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <QFile>
#include <QStringDecoder>

#include "core/foundation/FileCommit.h"
#include "core/foundation/ProcessRunner.h"
#include "core/software/RuntimeProject.h"

namespace kiv::InspectorExtensionFiles {

namespace {

constexpr double testRunTimeout = 10;
constexpr std::int64_t testRunOutputLimit = 2'000'000;
/// A version file is a handful of characters; anything larger is not one of ours.
constexpr std::int64_t largestVersionFile = 4'096;

} // namespace

bool isAcceptableModule(const QString &path)
{
    struct stat status = {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
        throw std::system_error(errno, std::generic_category(), path.toStdString());
    }
    return S_ISREG(status.st_mode) && path.endsWith(QLatin1String(".so")) && status.st_size >= 0 &&
           status.st_size <= largestModule;
}

QCoro::Task<QString> reportedVersion(QString executable, QStringList arguments, EnvironmentMap environment,
                                     CancellationToken cancel)
{
    ProcessRunner::Request request;
    request.executable = std::move(executable);
    request.arguments = std::move(arguments);
    request.environment = std::move(environment);
    request.timeout = testRunTimeout;
    request.outputLimit = testRunOutputLimit;
    QCoro::Task<ProcessResult> running = ProcessRunner::run(std::move(request), cancel);
    const ProcessResult result = co_await std::move(running);
    co_return result.requireSuccess().stdout.trimmed();
}

void placeModule(const QString &module, const QString &destination)
{
    const QByteArray bytes = RuntimeProject::read(module, largestModule);
    FileCommit::writeAtomically(destination, bytes, 0700);
    // The mode is set again so that a umask cannot leave the copy without its execute bit.
    if (!QFile::setPermissions(destination,
                               QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        throw std::system_error(EPERM, std::generic_category(), destination.toStdString());
    }
}

void writeVersion(const QString &path, const QString &version)
{
    FileCommit::writeAtomically(path, version.toUtf8(), 0600);
}

std::optional<QString> readVersion(const QString &path)
{
    QByteArray bytes;
    try {
        bytes = RuntimeProject::read(path, largestVersionFile);
    } catch (...) {
        return std::nullopt;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text.trimmed();
}

void removeFolder(const QString &folder)
{
    const std::filesystem::path path(QFile::encodeName(folder).toStdString());
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) {
        return;
    }
    if (error) {
        throw std::system_error(error, folder.toStdString());
    }
    std::filesystem::remove_all(path, error);
    if (error) {
        throw std::system_error(error, folder.toStdString());
    }
}

} // namespace kiv::InspectorExtensionFiles
