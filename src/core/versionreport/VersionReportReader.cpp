#include "core/versionreport/VersionReportReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <QFile>
#include <QRegularExpression>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SystemError.h"
#include "core/routing/VersionInventoryFile.h"

namespace kiv {

namespace {

constexpr qsizetype largestVersionReportListing = 1'024;
constexpr qsizetype longestVersion = 96;

} // namespace

VersionReportReader::VersionReportReader(DataRoot root, KIVVersionReport::Sources sources)
    : m_root(std::move(root))
    , m_sources(std::move(sources))
{}

QByteArray VersionReportReader::data(const QString &path, std::int64_t limit)
{
    struct stat status = {};
    if (lstat(QFile::encodeName(path).constData(), &status) != 0) {
        throwSystemError(errno, path);
    }
    if (!S_ISREG(status.st_mode)) {
        throw KIVError(QStringLiteral("Not a regular metadata file"));
    }
    return VersionInventoryFile::read(path, limit);
}

bool VersionReportReader::isAcceptableVersion(const QString &version)
{
    // \A and \z rather than ^ and $, which would let a trailing line break through.
    static const QRegularExpression pattern(
        QStringLiteral(R"(\A(?:[0-9][0-9A-Za-z._+:-]*|RELEASE\.[0-9TZ:-]+)\z)"));
    return version.size() <= longestVersion && pattern.match(version).hasMatch();
}

std::optional<QString> VersionReportReader::acceptable(const std::optional<QString> &version)
{
    return version && isAcceptableVersion(*version) ? version : std::nullopt;
}

bool VersionReportReader::isExecutableFile(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat status = {};
    return stat(encoded.constData(), &status) == 0 && S_ISREG(status.st_mode) &&
           access(encoded.constData(), X_OK) == 0;
}

bool VersionReportReader::decode(const QString &path, std::int64_t limit,
                                 const std::function<void(const QByteArray &)> &decoder)
{
    if (!entryExists(path)) {
        return false;
    }
    try {
        decoder(data(path, limit));
        return true;
    } catch (const std::exception &) {
        warn(
            QStringLiteral("Could not read %1; some versions are unavailable.").arg(lastPathComponent(path)));
        return false;
    }
}

QStringList VersionReportReader::directories(const QString &folder)
{
    if (!entryExists(folder)) {
        return {};
    }
    QStringList names;
    try {
        const FileDescriptor directory(
            ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!directory.isOpen()) {
            throwSystemError(errno, folder);
        }
        names = folderEntryNames(directory.get(), folder, largestVersionReportListing + 1, true);
        if (names.size() > largestVersionReportListing) {
            throw KIVError(QStringLiteral("Too many installed components"));
        }
    } catch (const std::exception &) {
        warn(QStringLiteral("Could not list installed %1 packages.").arg(lastPathComponent(folder)));
        return {};
    }
    QStringList folders;
    for (const QString &name : names) {
        const QString path = folder + u'/' + name;
        struct stat status = {};
        if (lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode)) {
            folders << path;
        }
    }
    std::sort(folders.begin(), folders.end());
    return folders;
}

} // namespace kiv
