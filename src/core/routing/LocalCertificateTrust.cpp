#include "core/routing/LocalCertificateTrust.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>

#include <QFile>
#include <QFileInfo>

#include <qcoro/qcorotimer.h>

#include "core/certificates/CertificatePem.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SystemError.h"
#include "platform/crypto/Cryptography.h"

namespace kiv::LocalCertificateTrust {

namespace {

constexpr qsizetype largestFile = 100'000;
constexpr int confirmationChecks = 20;
constexpr auto confirmationPause = std::chrono::milliseconds(100);
constexpr double toolTimeout = 30;
constexpr double approvalTimeout = 120; // the administrator prompt waits for a person
constexpr std::int64_t toolOutputLimit = 2'000'000;

const QString invalidAuthority =
    QStringLiteral("KIV's local certificate authority is invalid. Create a new local certificate first.");

/// The authority file's bytes, never more than the largest valid size (one more byte tells that
/// it is too large). Throws the platform's error when it cannot be read.
QByteArray readAuthorityFile(const QString &path)
{
    const FileDescriptor file(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.isOpen()) {
        throwSystemError(errno, path);
    }
    return file.readUpTo(largestFile, path);
}

QCoro::Task<ProcessResult> runTool(NssTrustStore::Command command, CancellationToken cancel)
{
    ProcessRunner::Request request;
    request.executable = command.program;
    request.arguments = command.arguments;
    request.timeout = toolTimeout;
    request.outputLimit = toolOutputLimit;
    co_return co_await ProcessRunner::run(std::move(request), cancel);
}

/// The operation sentence, ". ", and what the store's tool said about the failure.
KIVError failure(const QString &sentence, const ProcessResult &result,
                 const QString &tool = QStringLiteral("certutil"))
{
    QString reason = result.stderr.trimmed();
    if (reason.isEmpty()) {
        reason = QStringLiteral("%1 error %2").arg(tool).arg(result.exitCode);
    }
    return KIVError(sentence + QStringLiteral(". ") + reason);
}

QCoro::Task<bool> isPersisted(const NssTrustStore &store, Authority authority, CancellationToken cancel)
{
    if (!store.hasDatabase()) {
        co_return false;
    }
    const ProcessResult shown = co_await runTool(store.showCertificate(authority.nickname()), cancel);
    const std::optional<QByteArray> stored =
        shown.exitCode == 0 ? NssTrustStore::certificateInOutput(shown.stdout) : std::nullopt;
    co_return stored == authority.der;
}

QCoro::Task<std::optional<QString>> trustFlags(const NssTrustStore &store, Authority authority,
                                               CancellationToken cancel)
{
    if (!store.hasDatabase()) {
        co_return std::nullopt;
    }
    const ProcessResult listed = co_await runTool(store.listCertificates(), cancel);
    if (listed.exitCode != 0) {
        co_return std::nullopt;
    }
    co_return NssTrustStore::flagsInListing(listed.stdout, authority.nickname());
}

QCoro::Task<bool> isConfirmed(const NssTrustStore &store, Authority authority, CancellationToken cancel)
{
    const bool persisted = co_await isPersisted(store, authority, cancel);
    if (!persisted) {
        co_return false;
    }
    const std::optional<QString> flags = co_await trustFlags(store, authority, cancel);
    co_return flags &&NssTrustStore::trustsServers(*flags) &&
        Cryptography::instance().isValidRoot(authority.der);
}

/// Short waits only: cancellation is noticed right after each one.
QCoro::Task<> pause(std::chrono::milliseconds duration, CancellationToken cancel)
{
    co_await QCoro::sleepFor(duration);
    cancel.throwIfCancelled();
}

/// Runs the machine-wide store's one command; a failure ends with `sentence`, ". " and what the
/// set-up program said, or that the administrator did not approve it.
QCoro::Task<> runSystemStoreCommand(SystemTrustStore::Command command, bool elevated, QString sentence,
                                    CancellationToken cancel)
{
    ProcessRunner::Request request;
    request.executable = command.program;
    request.arguments = command.arguments;
    request.timeout = approvalTimeout;
    request.outputLimit = toolOutputLimit;
    const ProcessResult result = co_await ProcessRunner::run(std::move(request), cancel);
    if (result.exitCode == 0) {
        co_return;
    }
    // pkexec's own refusals: the prompt was dismissed (126) or the user may not act as root (127).
    if (elevated && (result.exitCode == 126 || result.exitCode == 127)) {
        throw KIVError(sentence + QStringLiteral(". An administrator did not approve the change."));
    }
    throw failure(sentence, result, QFileInfo(command.program).fileName());
}

} // namespace

QString Authority::nickname() const
{
    return label + QLatin1Char(' ') + serialNumber;
}

QString authorityPath(const DataRoot &root)
{
    return root.certificateAuthority() + QStringLiteral("/rootCA.pem");
}

Authority certificate(QByteArrayView pem)
{
    if (pem.size() >= largestFile) {
        throw KIVError(invalidAuthority);
    }
    const std::optional<QByteArray> der = CertificatePem::derOf(pem);
    const std::optional<QString> serialNumber =
        der ? Cryptography::instance().serialNumber(*der) : std::nullopt;
    if (!serialNumber) {
        throw KIVError(invalidAuthority);
    }
    return Authority{*der, *serialNumber};
}

QCoro::Task<bool> isTrusted(DataRoot root, NssTrustStore store, CancellationToken cancel)
{
    try {
        const Authority authority = certificate(readAuthorityFile(authorityPath(root)));
        co_return co_await isConfirmed(store, authority, cancel);
    } catch (const CancellationError &) {
        throw;
    } catch (const std::exception &) {
        co_return false;
    }
}

QCoro::Task<> ensureTrusted(DataRoot root, NssTrustStore store, CancellationToken cancel)
{
    cancel.throwIfCancelled();
    const bool alreadyTrusted = co_await isTrusted(root, store, cancel);
    if (alreadyTrusted) {
        co_return;
    }
    const QString path = authorityPath(root);
    const Authority authority = certificate(readAuthorityFile(path));
    const bool persisted = co_await isPersisted(store, authority, cancel);
    if (!persisted) {
        if (!store.hasDatabase()) {
            KIVPaths::ensureDirectory(store.location().database);
            const ProcessResult created = co_await runTool(store.createDatabase(), cancel);
            if (created.exitCode != 0) {
                throw failure(
                    QStringLiteral(
                        "KIV's public local authority could not be saved to the user's certificate database"),
                    created);
            }
        }
        const ProcessResult added = co_await runTool(
            store.add(authority.nickname(), path, NssTrustStore::serverAuthorityTrust), cancel);
        if (added.exitCode != 0) {
            throw failure(
                QStringLiteral(
                    "KIV's public local authority could not be saved to the user's certificate database"),
                added);
        }
    }
    const ProcessResult trusted =
        co_await runTool(store.setTrust(authority.nickname(), NssTrustStore::serverAuthorityTrust), cancel);
    if (trusted.exitCode != 0) {
        throw failure(QStringLiteral("Local HTTPS trust was not approved"), trusted);
    }
    for (int check = 0; check < confirmationChecks; ++check) {
        bool confirmed = false;
        try {
            confirmed = co_await isConfirmed(store, certificate(readAuthorityFile(path)), cancel);
        } catch (const CancellationError &) {
            throw;
        } catch (const std::exception &) {
            confirmed = false; // a file being replaced counts as not yet trusted
        }
        if (confirmed) {
            co_return;
        }
        co_await pause(confirmationPause, cancel);
    }
    throw KIVError(
        QStringLiteral("The user's certificate database has not confirmed persistent SSL trust for KIV's "
                       "local authority. Try Secure again."));
}

QCoro::Task<> removeUserTrust(DataRoot root, NssTrustStore store, CancellationToken cancel)
{
    const QString path = authorityPath(root);
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
        co_return;
    }
    const Authority authority = certificate(readAuthorityFile(path));
    const std::optional<QString> flags = co_await trustFlags(store, authority, cancel);
    if (flags) {
        const ProcessResult untrusted =
            co_await runTool(store.setTrust(authority.nickname(), NssTrustStore::noTrust), cancel);
        if (untrusted.exitCode != 0) {
            throw failure(QStringLiteral("KIV's user certificate trust could not be removed"), untrusted);
        }
    }
    const bool persisted = co_await isPersisted(store, authority, cancel);
    if (persisted) {
        const ProcessResult removed = co_await runTool(store.remove(authority.nickname()), cancel);
        if (removed.exitCode != 0) {
            throw failure(
                QStringLiteral(
                    "KIV's public certificate could not be removed from the user's certificate database"),
                removed);
        }
    }
}

QCoro::Task<> trustSystemWide(DataRoot root, SystemTrustStore store, CancellationToken cancel)
{
    // The set-up program checks the file again as root; checked here first, so that nobody is
    // asked for a password for a file it would refuse.
    const QString path = QFileInfo(authorityPath(root)).absoluteFilePath();
    certificate(readAuthorityFile(path));
    co_await runSystemStoreCommand(
        store.addCommand(path), !store.location().elevation.isEmpty(),
        QStringLiteral("KIV's local authority could not be added to the system's certificates"), cancel);
}

QCoro::Task<> removeSystemTrust(SystemTrustStore store, CancellationToken cancel)
{
    const QFileInfo placed(store.certificatePath());
    if (!placed.exists() && !placed.isSymLink()) {
        co_return;
    }
    co_await runSystemStoreCommand(
        store.removeCommand(), !store.location().elevation.isEmpty(),
        QStringLiteral("KIV's local authority could not be removed from the system's certificates"), cancel);
}

bool verifiesServerCertificate(QByteArrayView serverPem, const QString &hostname, QByteArrayView authorityPem)
{
    try {
        return Cryptography::instance().verifiesServer(certificate(serverPem).der, hostname,
                                                       certificate(authorityPem).der);
    } catch (const std::exception &) {
        return false;
    }
}

QCoro::Task<bool> verifiesServerCertificate(DataRoot root, NssTrustStore store, QByteArray serverPem,
                                            QString hostname, CancellationToken cancel)
{
    const bool trusted = co_await isTrusted(root, store, cancel);
    if (!trusted) {
        co_return false;
    }
    try {
        co_return verifiesServerCertificate(serverPem, hostname, readAuthorityFile(authorityPath(root)));
    } catch (const std::exception &) {
        co_return false;
    }
}

} // namespace kiv::LocalCertificateTrust
