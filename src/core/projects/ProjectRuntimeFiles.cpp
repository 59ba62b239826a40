#include "core/projects/ProjectRuntimeFiles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>

#include "core/foundation/DataRoot.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/SystemError.h"
#include "core/software/PHPRuntimeVersion.h"

namespace kiv::ProjectRuntimeFiles {

namespace {

constexpr std::int64_t largestFile = 4'096;
/// A new version file is an ordinary project file that the user's other tools read.
constexpr mode_t newFileMode = 0644;
constexpr mode_t backupMode = 0600;

const QString phpFile = QStringLiteral(".php-version");
const QStringList nodeFiles = {QStringLiteral(".nvmrc"), QStringLiteral(".node-version")};

bool isExactNodeVersion(const QString &version)
{
    static const QRegularExpression pattern(
        QStringLiteral("\\A[0-9]+\\.[0-9]+\\.[0-9]+([-+][A-Za-z0-9.]+)?\\z"));
    return pattern.match(version).hasMatch();
}

QByteArray contentsFor(const QString &version)
{
    return version.toUtf8() + '\n';
}

[[noreturn]] void refuseVersion()
{
    throw KIVError(QStringLiteral("Select an installed exact version before saving project runtime files."));
}

/// The mode the file has now, so a rewrite keeps who may read it; a new file gets the default.
mode_t modeFor(const QString &file)
{
    struct stat status = {};
    if (lstat(QFile::encodeName(file).constData(), &status) == 0 && S_ISREG(status.st_mode)) {
        return status.st_mode & 07777;
    }
    return newFileMode;
}

void restore(const ProjectRuntimeFileChange &change, mode_t mode) noexcept
{
    try {
        if (change.previous) {
            FileCommit::writeAtomically(change.file, *change.previous, mode);
        } else {
            QFile::remove(change.file);
        }
    } catch (const std::exception &) {
        // The write failure that started the undo is the one to report.
    }
}

} // namespace

std::optional<QByteArray> read(const QString &file)
{
    const QString name = QFileInfo(file).fileName();
    const QByteArray encoded = QFile::encodeName(file);
    struct stat entry = {};
    if (lstat(encoded.constData(), &entry) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throwSystemError(errno, file);
    }
    if (S_ISLNK(entry.st_mode)) {
        throw KIVError(QStringLiteral("%1 is a symbolic link. KIV will not replace it.").arg(name));
    }
    if (!S_ISREG(entry.st_mode) || entry.st_size > largestFile) {
        throw KIVError(QStringLiteral("%1 must be a small text file.").arg(name));
    }
    const FileDescriptor opened(open(encoded.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!opened.isOpen()) {
        throwSystemError(errno, file);
    }
    struct stat status = {};
    if (fstat(opened.get(), &status) != 0) {
        throwSystemError(errno, file);
    }
    // The entry may have been swapped between the two looks; judge what was actually opened.
    if (!S_ISREG(status.st_mode) || status.st_size > largestFile) {
        throw KIVError(QStringLiteral("%1 must be a small text file.").arg(name));
    }
    QByteArray bytes = opened.readUpTo(largestFile + 1, file, status.st_size);
    if (bytes.size() > largestFile) {
        throw KIVError(QStringLiteral("%1 must be a small text file.").arg(name));
    }
    return bytes;
}

std::vector<ProjectRuntimeFileChange> review(const QString &directory, const std::optional<QString> &php,
                                             const std::optional<QString> &node)
{
    const QDir folder(directory);
    std::vector<ProjectRuntimeFileChange> targets;
    if (php) {
        targets.push_back({folder.filePath(phpFile), std::nullopt, *php});
    }
    if (node) {
        const std::size_t before = targets.size();
        for (const QString &name : nodeFiles) {
            struct stat entry = {};
            if (lstat(QFile::encodeName(folder.filePath(name)).constData(), &entry) == 0) {
                targets.push_back({folder.filePath(name), std::nullopt, *node});
            }
        }
        if (targets.size() == before) {
            targets.push_back({folder.filePath(nodeFiles.last()), std::nullopt, *node});
        }
    }

    std::vector<ProjectRuntimeFileChange> changes;
    for (ProjectRuntimeFileChange &target : targets) {
        const bool isPHP = php && target.file == folder.filePath(phpFile);
        if (isPHP ? !PHPRuntimeVersion::parse(target.version) : !isExactNodeVersion(target.version)) {
            refuseVersion();
        }
        target.previous = read(target.file);
        if (target.previous != contentsFor(target.version)) {
            changes.push_back(std::move(target));
        }
    }
    return changes;
}

std::optional<QString> apply(const std::vector<ProjectRuntimeFileChange> &changes, const DataRoot &root)
{
    if (changes.empty()) {
        return std::nullopt;
    }
    for (const ProjectRuntimeFileChange &change : changes) {
        if (read(change.file) != change.previous) {
            throw KIVError(QStringLiteral("%1 changed while the review was open. Review the versions again.")
                               .arg(QFileInfo(change.file).fileName()));
        }
    }
    const QString backup =
        KIVPaths::ensureDirectory(root.projectVersionBackups() + QLatin1Char('/') +
                                  QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    for (const ProjectRuntimeFileChange &change : changes) {
        if (change.previous) {
            FileCommit::writeAtomically(backup + QLatin1Char('/') + QFileInfo(change.file).fileName(),
                                        *change.previous, backupMode);
        }
    }
    std::vector<std::pair<const ProjectRuntimeFileChange *, mode_t>> written;
    for (const ProjectRuntimeFileChange &change : changes) {
        const mode_t mode = modeFor(change.file);
        try {
            FileCommit::writeAtomically(change.file, contentsFor(change.version), mode);
        } catch (...) {
            for (const auto &[done, doneMode] : written) {
                restore(*done, doneMode);
            }
            throw;
        }
        written.emplace_back(&change, mode);
    }
    return backup;
}

} // namespace kiv::ProjectRuntimeFiles
