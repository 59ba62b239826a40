// The tunnel-service account: the login that leaves the account certificate in place, and the
// runner of the client's account commands.
#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessResult.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/sharing/TunnelManager.h"

namespace kiv {

namespace {

constexpr std::int64_t accountOutputLimit = 2'000'000;
constexpr double loginTimeout = 300;

void setOwnerOnly(const QString &path)
{
    if (::chmod(QFile::encodeName(path).constData(), 0600) != 0) {
        throw std::system_error(errno, std::generic_category(), path.toStdString());
    }
}

} // namespace

QCoro::Task<ProcessResult> TunnelManager::runAccountCommand(QString executable, QStringList arguments,
                                                            std::optional<QString> directory,
                                                            EnvironmentMap environment, double timeout,
                                                            CancellationToken cancel)
{
    ProcessRunner::Request request{
        .executable = executable,
        .arguments = arguments,
        .directory = directory,
        .environment = environment,
        .removingEnvironment = inheritedTunnelEnvironmentKeys(),
        .timeout = timeout,
        .outputLimit = accountOutputLimit,
        .standardInput = std::nullopt,
        .onOutput = {},
    };
    const QUuid id = QUuid::createUuid();
    m_operations[id] = cancel;
    QPointer<TunnelManager> self(this);
    const auto finish = [self, id] {
        if (self) {
            self->m_operations.erase(id);
            Q_EMIT self->accountCommandEnded();
        }
    };
    try {
        ProcessResult result = co_await ProcessRunner::run(std::move(request), cancel);
        finish();
        co_return result;
    } catch (...) {
        finish();
        throw;
    }
}

QCoro::Task<> TunnelManager::login(CancellationToken cancel)
{
    WorkspaceCoexistence::require(m_root.path());
    if (m_isAuthenticating) {
        co_return;
    }
    m_isAuthenticating = true;
    Q_EMIT changed();
    QPointer<TunnelManager> self(this);
    try {
        const QString binary = cloudflared();
        const QString folder = KIVPaths::ensureDirectory(cloudflareFolder());
        if (QFileInfo::exists(certificatePath())) {
            m_accountConnected = true;
            m_isAuthenticating = false;
            Q_EMIT changed();
            co_return;
        }
        const QString home = KIVPaths::ensureDirectory(folder + QStringLiteral("/login-home"));
        const QStringList arguments{QStringLiteral("tunnel"), QStringLiteral("login")};
        const EnvironmentMap environment{{QStringLiteral("HOME"), home}};
        const ProcessResult result =
            co_await runAccountCommand(binary, arguments, folder, environment, loginTimeout, cancel);
        if (!self) {
            co_return;
        }
        result.requireSuccess();
        const QString written = home + QStringLiteral("/.cloudflared/cert.pem");
        if (QFileInfo::exists(written)) {
            if (::rename(QFile::encodeName(written).constData(),
                         QFile::encodeName(certificatePath()).constData()) != 0) {
                throw std::system_error(errno, std::generic_category(), certificatePath().toStdString());
            }
        }
        m_accountConnected = QFileInfo::exists(certificatePath());
        Q_EMIT changed();
        if (!m_accountConnected) {
            throw KIVError(
                QStringLiteral("Cloudflare did not save an account certificate. Complete the browser "
                               "authorization and try again."));
        }
        setOwnerOnly(certificatePath());
        m_lastError.reset();
        m_isAuthenticating = false;
        Q_EMIT changed();
    } catch (const std::exception &error) {
        if (self) {
            m_lastError = describeError(error);
            m_isAuthenticating = false;
            Q_EMIT changed();
        }
        throw;
    }
}

} // namespace kiv
