#include "core/certificates/LocalCertificateAuthority.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include "core/certificates/CertificatePem.h"
#include "core/foundation/BoundedFile.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/FolderRemoval.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/StagingFolder.h"
#include "core/foundation/SystemError.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "platform/crypto/Cryptography.h"

namespace kiv::LocalCertificateAuthority {

namespace {

constexpr std::int64_t largestPemFile = 100'000;
constexpr std::int64_t toolOutputLimit = 2'000'000;

const QString certificateName = QStringLiteral("rootCA.pem");
const QString keyName = QStringLiteral("rootCA-key.pem");

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

std::optional<QByteArray> readRegularFile(const QString &path)
{
    struct stat status = {};
    if (::lstat(encoded(path).constData(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    try {
        return BoundedFile::read(path, largestPemFile);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

/// The authority's folder holds its private key: keep it to its owner, and the key read-only,
/// whatever an older tool or a copy left behind.
void protect(const QString &folder)
{
    struct stat status = {};
    if (::lstat(encoded(folder).constData(), &status) == 0 && S_ISDIR(status.st_mode) &&
        status.st_uid == ::geteuid() && (status.st_mode & 0077) != 0) {
        if (::chmod(encoded(folder).constData(), 0700) != 0) {
            throwSystemError(errno, folder);
        }
    }
    const QString key = folder + u'/' + keyName;
    if (::lstat(encoded(key).constData(), &status) == 0 && S_ISREG(status.st_mode) &&
        (status.st_mode & 0077) != 0) {
        if (::chmod(encoded(key).constData(), 0400) != 0) {
            throwSystemError(errno, key);
        }
    }
}

/// Flushes a file the tool wrote, so that the authority renamed into place survives a power cut
/// with its content.
void flushFile(const QString &path)
{
    const FileDescriptor file(::open(encoded(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.isOpen() || ::fsync(file.get()) != 0) {
        throwSystemError(errno, path);
    }
}

/// The tool's failure in one sentence: a full or read-only disk in KIV's words, anything else in
/// the tool's own.
[[noreturn]] void throwToolFailure(const ProcessResult &result)
{
    if (const std::optional<QString> cause = reportedDiskFailureCause(result.stderr)) {
        throw KIVError(QStringLiteral("KIV could not make the HTTPS certificate: %1.").arg(*cause));
    }
    result.requireSuccess();
    throw KIVError(QStringLiteral("KIV could not make the HTTPS certificate."));
}

QCoro::Task<> runTool(Issue issue, QString authority, CancellationToken cancel)
{
    ProcessRunner::Request request;
    request.executable = issue.tool;
    request.arguments = {QStringLiteral("-cert-file"), issue.certificate, QStringLiteral("-key-file"),
                         issue.key};
    request.arguments.append(issue.hosts);
    request.environment.insert_or_assign(QStringLiteral("CAROOT"), authority);
    request.timeout = issue.timeout;
    request.outputLimit = toolOutputLimit;
    const ProcessResult result = co_await ProcessRunner::run(std::move(request), cancel);
    if (result.exitCode != 0 || result.signal != 0) {
        throwToolFailure(result);
    }
    cancel.throwIfCancelled();
}

/// Keeps a half-made authority aside, once: a copy already aside is the first damaged one, and
/// a later one holds nothing of use (its certificate was never whole, so nobody trusts it).
QString setAside(const DataRoot &root, const QString &folder)
{
    WorkspaceCoexistence::require(root.path());
    const QString kept = folder + QStringLiteral(".damaged");
    try {
        FileCommit::renameNoReplace(folder, kept);
    } catch (const std::system_error &error) {
        if (error.code().value() != EEXIST) {
            throw;
        }
        // A link there (to a folder shared with other tools) goes by itself, never what it leads to.
        struct stat status = {};
        const bool link = ::lstat(encoded(folder).constData(), &status) == 0 && S_ISLNK(status.st_mode);
        if (link ? ::unlink(encoded(folder).constData()) != 0 : !removeFolderTree(folder)) {
            throw;
        }
    }
    return QStringLiteral("KIV's local certificate authority %1 was incomplete; it was kept as "
                          "authority.damaged and a new one was made.")
        .arg(folder);
}

/// Renames the staged authority into place; false when another one was put there meanwhile.
bool putInPlace(const DataRoot &root, const StagingFolder &staging, const QString &folder)
{
    flushFile(staging.filePath(keyName));
    flushFile(staging.filePath(certificateName));
    FileCommit::flushFolder(staging.path());
    WorkspaceCoexistence::require(root.path());
    // A plain rename replaces an empty folder (one an earlier version made) and refuses any other.
    if (::rename(encoded(staging.path()).constData(), encoded(folder).constData()) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST) {
            return false;
        }
        throwSystemError(errno, folder);
    }
    FileCommit::flushFolder(QFileInfo(folder).path());
    return true;
}

} // namespace

bool isWhole(const QString &folder)
{
    const std::optional<QByteArray> key = readRegularFile(folder + u'/' + keyName);
    const std::optional<QByteArray> certificate = readRegularFile(folder + u'/' + certificateName);
    if (!key || !certificate || !key->trimmed().endsWith("PRIVATE KEY-----")) {
        return false;
    }
    // Whole: a key, and a certificate the cryptography module reads.
    const std::optional<QByteArray> der = CertificatePem::derOf(*certificate);
    if (!der) {
        return false;
    }
    try {
        return Cryptography::instance().serialNumber(*der).has_value();
    } catch (const std::exception &) {
        return false;
    }
}

QCoro::Task<std::optional<QString>> issue(DataRoot root, Issue issue, CancellationToken cancel)
{
    const QString certificates = KIVPaths::ensureDirectory(root.file(QStringLiteral("certificates")));
    const QString folder = root.certificateAuthority();
    std::optional<QString> notice;
    if (!isWhole(folder) && entryExists(folder) && !folderEntryNames(folder).isEmpty()) {
        notice = setAside(root, folder);
        qInfo().noquote() << *notice;
    }
    if (!isWhole(folder)) {
        // Named before the co_await: it must outlive the tool's run.
        StagingFolder staging(certificates, QStringLiteral(".authority-"));
        co_await runTool(issue, staging.path(), cancel);
        if (!isWhole(staging.path())) {
            throw KIVError(QStringLiteral("The certificate tool did not make a complete local certificate "
                                          "authority."));
        }
        protect(staging.path());
        if (putInPlace(root, staging, folder)) {
            staging.release();
            co_return notice;
        }
        // Another request made one meanwhile: the certificate just made is signed by the wrong one.
        if (!isWhole(folder)) {
            throw KIVError(QStringLiteral(
                "KIV's local certificate authority changed while it was being made. Try again."));
        }
    }
    protect(folder);
    co_await runTool(issue, folder, cancel);
    // The tool may have rewritten the authority's files: its key must not stay readable by others.
    protect(folder);
    co_return notice;
}

} // namespace kiv::LocalCertificateAuthority
