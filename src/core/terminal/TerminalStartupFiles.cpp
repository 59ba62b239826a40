// Which start-up file a shell uses, and the guarded reader through which every one is opened.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QFile>
#include <QFileInfo>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/KIVError.h"
#include "core/terminal/TerminalIntegration.h"
#include "core/terminal/TerminalStartupFiles.h"

namespace kiv {

namespace {

constexpr std::int64_t largestStartupFile = 1'048'576;

bool isMarked(const std::optional<QByteArray> &contents)
{
    if (!contents) {
        return false;
    }
    const QString text = QString::fromUtf8(*contents);
    for (const QString &marker :
         {TerminalIntegration::beginMarker, TerminalIntegration::endMarker,
          TerminalIntegration::legacyBeginMarker, TerminalIntegration::legacyEndMarker}) {
        if (text.contains(marker)) {
            return true;
        }
    }
    return false;
}

} // namespace

QString TerminalStartupFiles::configurationFile(KIVShell shell, const QString &home)
{
    const QString own = home + QLatin1Char('/') + KIVShells::relativeFile(shell);
    if (shell != KIVShell::fish) {
        return own;
    }
    const QString sibling = QFileInfo(own).path() + QStringLiteral("/marlo.fish");
    const std::optional<QByteArray> ownContents = read(own);
    const std::optional<QByteArray> siblingContents = read(sibling);
    if (isMarked(siblingContents)) {
        if (isMarked(ownContents)) {
            throw KIVError(
                QStringLiteral("Both kiv.fish and marlo.fish contain terminal setup sections. Review "
                               "them before changing KIV terminal setup."));
        }
        return sibling;
    }
    if (ownContents || !siblingContents) {
        return own;
    }
    return sibling;
}

std::optional<QByteArray> TerminalStartupFiles::read(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat status = {};
    if (::lstat(encoded.constData(), &status) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw KIVError(QStringLiteral("The shell configuration must be an owned regular file without shared "
                                      "write access."));
    }
    if (S_ISLNK(status.st_mode)) {
        throw KIVError(QFileInfo(path).fileName() +
                       QStringLiteral(" is a symbolic link. Add KIV's PATH command to its target manually."));
    }
    if (status.st_uid != ::geteuid() || !S_ISREG(status.st_mode) || (status.st_mode & 022) != 0) {
        throw KIVError(QStringLiteral("The shell configuration must be an owned regular file without shared "
                                      "write access."));
    }
    if (status.st_size > largestStartupFile) {
        throw KIVError(
            QStringLiteral("The shell configuration must be a regular text file smaller than 1 MB."));
    }
    try {
        // Opened without following links, and refused if it grew past the limit meanwhile.
        return BoundedFile::read(path, largestStartupFile);
    } catch (const KIVError &) {
        throw KIVError(
            QStringLiteral("The shell configuration must be a regular text file smaller than 1 MB."));
    }
}

} // namespace kiv
