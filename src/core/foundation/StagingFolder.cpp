#include "core/foundation/StagingFolder.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <QFile>
#include <QLoggingCategory>
#include <QUuid>

#include "core/foundation/SystemError.h"

namespace kiv {

StagingFolder::StagingFolder(const QString &parent, const QString &prefix)
    : StagingFolder(parent, prefix, QUuid::createUuid())
{}

StagingFolder::StagingFolder(const QString &parent, const QString &prefix, const QUuid &id)
    : m_path(parent + QLatin1Char('/') + prefix + id.toString(QUuid::WithoutBraces).toUpper())
{
    if (mkdir(QFile::encodeName(m_path).constData(), 0700) != 0) {
        const QString failed = std::exchange(m_path, QString());
        throwSystemError(errno, failed);
    }
}

StagingFolder::~StagingFolder()
{
    remove();
}

StagingFolder::StagingFolder(StagingFolder &&other) noexcept
    : m_path(std::exchange(other.m_path, QString()))
{}

StagingFolder &StagingFolder::operator=(StagingFolder &&other) noexcept
{
    if (this != &other) {
        remove();
        m_path = std::exchange(other.m_path, QString());
    }
    return *this;
}

QString StagingFolder::filePath(const QString &relative) const
{
    return m_path + QLatin1Char('/') + relative;
}

void StagingFolder::release()
{
    m_path.clear();
}

namespace {

Q_LOGGING_CATEGORY(stagingLog, "kiv.staging")

/// Gives the owner read, write and search access to `folder` and every folder below it, each
/// before it is opened. Links are never followed. Failures are left for the removal to report.
void grantOwnerAccess(const std::filesystem::path &folder) noexcept
{
    namespace fs = std::filesystem;
    const auto grant = [](const fs::path &path) {
        struct stat status = {};
        if (lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && (status.st_mode & 0700) != 0700) {
            chmod(path.c_str(), (status.st_mode & 07777) | 0700);
        }
    };
    grant(folder);
    std::error_code error;
    fs::recursive_directory_iterator entry(folder, fs::directory_options::skip_permission_denied, error);
    for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        grant(entry->path());
    }
}

} // namespace

void StagingFolder::remove() noexcept
{
    if (m_path.isEmpty()) {
        return;
    }
    // remove_all deletes links themselves, never what they point to. A folder its owner cannot
    // write or search (an archive may store one so) stops it; the owner can always open it again.
    const std::filesystem::path path(QFile::encodeName(m_path).toStdString());
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error) {
        grantOwnerAccess(path);
        error.clear();
        std::filesystem::remove_all(path, error);
    }
    if (error) {
        // The operation itself has ended by now; what stays behind must at least be known.
        qCWarning(stagingLog).noquote() << QStringLiteral("Could not remove the staging folder %1: %2")
                                               .arg(m_path, QString::fromStdString(error.message()));
    }
    m_path.clear();
}

} // namespace kiv
