#include "core/php/PHPProfileSnapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>

#include <QFile>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/SystemError.h"
#include "core/php/PHPConfiguration.h"

namespace kiv {

namespace {

constexpr int deepestFolder = 8;
constexpr int mostEntries = 1'024;
constexpr std::size_t mostFiles = 512;
constexpr std::int64_t mostBytes = 16'000'000;

const QString moduleCache = QStringLiteral("modules");

struct stat pathStatus(const QString &path)
{
    struct stat status = {};
    if (lstat(QFile::encodeName(path).constData(), &status) != 0) {
        throwSystemError(errno, path);
    }
    return status;
}

class Recorder
{
public:
    explicit Recorder(std::map<QString, PHPProfileSnapshot::File> &files)
        : m_files(files)
    {}

    void walk(const QString &folder, const QString &relative, int depth)
    {
        const struct stat status = pathStatus(folder);
        if (depth > deepestFolder || !S_ISDIR(status.st_mode)) {
            throw KIVError(QStringLiteral("A PHP configuration folder was replaced or nested too deeply."));
        }
        const QStringList names = folderEntryNames(folder);
        m_entries += names.size();
        if (m_entries > mostEntries) {
            throw KIVError(QStringLiteral("The PHP configuration contains too many files or folders."));
        }
        for (const QString &name : names) {
            if (depth == 0 && name == moduleCache) {
                continue;
            }
            const QString path = folder + QLatin1Char('/') + name;
            const QString key = relative + name;
            const struct stat entry = pathStatus(path);
            if (S_ISLNK(entry.st_mode)) {
                throw KIVError(QStringLiteral("PHP configuration snapshots cannot contain symbolic links."));
            }
            if (S_ISDIR(entry.st_mode)) {
                walk(path, key + QLatin1Char('/'), depth + 1);
                continue;
            }
            if (!S_ISREG(entry.st_mode) || m_files.size() >= mostFiles) {
                throw KIVError(QStringLiteral("PHP configuration must contain only bounded regular files."));
            }
            QByteArray bytes = PHPConfiguration::boundedData(path);
            m_bytes += bytes.size();
            if (m_bytes > mostBytes) {
                throw KIVError(QStringLiteral("PHP configuration exceeds the transaction size limit."));
            }
            m_files[key] = {std::move(bytes), static_cast<std::uint16_t>(entry.st_mode & 07777)};
        }
    }

private:
    std::map<QString, PHPProfileSnapshot::File> &m_files;
    qsizetype m_entries = 0;
    std::int64_t m_bytes = 0;
};

std::optional<PHPProfileSnapshot::File> fileAt(const PHPProfileSnapshot &snapshot, const QString &path)
{
    const auto found = snapshot.files.find(path);
    return found == snapshot.files.end() ? std::nullopt : std::optional(found->second);
}

} // namespace

PHPProfileSnapshot PHPProfileSnapshot::record(const QString &directory)
{
    PHPProfileSnapshot snapshot{.directory = directory};
    Recorder(snapshot.files).walk(directory, QString(), 0);
    return snapshot;
}

void PHPProfileSnapshot::restore(const PHPProfileSnapshot &later) const
{
    if (later.directory != directory) {
        throw KIVError(QStringLiteral("The PHP configuration transaction belongs to another runtime."));
    }
    const PHPProfileSnapshot present = record(directory);
    std::set<QString> changed;
    for (const auto *snapshot : {this, &later}) {
        for (const auto &[path, file] : snapshot->files) {
            if (fileAt(*this, path) != fileAt(later, path)) {
                changed.insert(path);
            }
        }
    }
    for (const QString &path : changed) {
        if (fileAt(present, path) != fileAt(later, path)) {
            throw KIVError(QStringLiteral("PHP configuration changed independently during the operation. Its "
                                          "newer edits were preserved."));
        }
    }
    for (const QString &path : changed) {
        const QString target = directory + QLatin1Char('/') + path;
        if (const std::optional<File> earlier = fileAt(*this, path)) {
            KIVPaths::ensureDirectory(parentPath(target));
            PHPConfiguration::writePrivate(earlier->bytes, target);
            if (chmod(QFile::encodeName(target).constData(), earlier->permissions) != 0) {
                throwSystemError(errno, target);
            }
        } else if (unlink(QFile::encodeName(target).constData()) != 0 && errno != ENOENT) {
            throwSystemError(errno, target);
        }
    }
}

} // namespace kiv
