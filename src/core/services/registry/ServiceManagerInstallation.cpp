#include "core/services/registry/ServiceManager.h"

#include <QPointer>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/RunCompletion.h"
#include "core/foundation/SystemError.h"
#include "core/foundation/TaskLaunch.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/engines/ServiceRuntimeUpdatePolicy.h"

namespace kiv {

using namespace Qt::StringLiterals;

/// One engine installation for the whole registry. It runs with a cancellation of its own, so
/// that it lives exactly as long as someone still waits for it.
struct ServiceManager::Installation
{
    QUuid id = QUuid::createUuid();
    QString key; ///< "<kind raw value>/<version as asked>"
    CancellationToken cancel;
    std::shared_ptr<RunCompletion> done = std::make_shared<RunCompletion>();
    std::exception_ptr failure;
    int waiting = 0;
};

QCoro::Task<std::optional<PrebuiltServiceDownload::InstalledRuntime>>
ServiceManager::installedRuntime(ServiceKind kind, QString version, std::optional<QString> minimumRelease,
                                 CancellationToken cancel)
{
    ServiceEngineSource *engines = m_context.engines;
    auto lookingUp = [engines, kind, version, minimumRelease] {
        return engines->installed(kind, version, minimumRelease, true);
    };
    std::optional<PrebuiltServiceDownload::InstalledRuntime> runtime =
        co_await runInBackground(std::move(lookingUp));
    cancel.throwIfCancelled();
    co_return runtime;
}

QCoro::Task<> ServiceManager::install(ServiceKind kind, QString version, CancellationToken cancel)
{
    try {
        coexistenceGuard();
    } catch (const KIVError &refusal) {
        setLastError(refusal.message());
        co_return;
    }
    setLastError(std::nullopt);
    QPointer<ServiceManager> self(this);
    try {
        co_await ensureInstalled(kind, version, std::nullopt, cancel);
    } catch (const CancellationError &) {
    } catch (const std::exception &error) {
        if (self && !cancel.isCancelled()) {
            setLastError(installDiskFailure(error, title(kind)).value_or(describeError(error)));
        }
    }
}

void ServiceManager::cancelOperation()
{
    if (m_installation) {
        m_installation->cancel.cancel();
    }
}

QCoro::Task<> ServiceManager::cancelAndWait()
{
    const std::shared_ptr<Installation> installation = m_installation;
    if (!installation) {
        co_return;
    }
    installation->cancel.cancel();
    co_await installation->done->wait();
}

QCoro::Task<> ServiceManager::ensureInstalled(ServiceKind kind, QString version,
                                              std::optional<QString> minimumRelease, CancellationToken cancel)
{
    cancel.throwIfCancelled();
    QPointer<ServiceManager> self(this);
    const auto runtime = co_await installedRuntime(kind, version, minimumRelease, cancel);
    if (runtime) {
        if (self) {
            m_authenticatedRuntimes[runtime->package.id] = *runtime;
        }
        co_return;
    }
    if (!self) {
        throw CancellationError();
    }
    const QString key = rawValue(kind) + u'/' + version;
    if (m_installation) {
        if (m_installation->key != key) {
            throw KIVError(u"Wait for the current service installation to finish, then try again."_s);
        }
        co_await awaitInstallation(m_installation, cancel);
        std::optional<PrebuiltServiceDownload::InstalledRuntime> patched;
        if (minimumRelease) {
            patched = co_await installedRuntime(kind, version, minimumRelease, cancel);
        }
        if (minimumRelease && !patched) {
            throw KIVError(u"The current download did not include the database patch required for this "
                           u"import. Retry after it finishes."_s);
        }
        co_return;
    }
    if (!ServiceRuntimeUpdatePolicy::validSelection(version, kind)) {
        throw KIVError(u"This version is not supported by KIV’s installer."_s);
    }
    auto installation = std::make_shared<Installation>();
    installation->key = key;
    m_installation = installation;
    setLastError(std::nullopt);
    const QString preparing = u"Preparing "_s + title(kind) + u"…"_s;
    setBusy(true, preparing, ServiceInstallationProgress{preparing, 0, std::nullopt});
    launchLogged(this, runInstallation(installation, kind, version, minimumRelease));
    co_await awaitInstallation(installation, cancel);
}

QCoro::Task<> ServiceManager::awaitInstallation(std::shared_ptr<Installation> installation,
                                                CancellationToken cancel)
{
    // Woken by the end of the installation or by this caller's own cancellation, whichever
    // comes first.
    auto wake = std::make_shared<RunCompletion>();
    connect(installation->done.get(), &RunCompletion::finished, wake.get(), &RunCompletion::finish);
    const CancellationToken::Registration registration = cancel.onCancel([target = QPointer(wake.get())] {
        QMetaObject::invokeMethod(
            target.data(),
            [target] {
                if (target) {
                    target->finish();
                }
            },
            Qt::QueuedConnection);
    });
    ++installation->waiting;
    if (installation->done->isFinished()) {
        wake->finish();
    }
    co_await wake->wait();
    --installation->waiting;
    if (!installation->done->isFinished()) {
        // This caller gave up: the installation goes on for the others, and only ends when
        // nobody waits for it any more.
        if (installation->waiting == 0) {
            installation->cancel.cancel();
        }
        throw CancellationError();
    }
    if (installation->failure) {
        std::rethrow_exception(installation->failure);
    }
    cancel.throwIfCancelled();
}

QCoro::Task<> ServiceManager::runInstallation(std::shared_ptr<Installation> installation, ServiceKind kind,
                                              QString version, std::optional<QString> minimumRelease)
{
    QPointer<ServiceManager> self(this);
    const QUuid id = installation->id;
    auto progress = [self, id](const ServiceInstallationProgress &report) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, id, report] {
                if (self && self->m_installation && self->m_installation->id == id) {
                    self->setBusy(true, report.message, report);
                }
            },
            Qt::QueuedConnection);
    };
    try {
        if (minimumRelease) {
            if (version == u"Default" ||
                PrebuiltServiceDownload::compatibilityLine(*minimumRelease, kind) != version) {
                throw KIVError(u"Choose a specific matching database version before importing. KIV will not "
                               u"upgrade an unrelated database installation."_s);
            }
        }
        co_await m_context.engines->install(kind, version, minimumRelease, progress, installation->cancel);
        installation->cancel.throwIfCancelled();
        if (!self) {
            throw CancellationError();
        }
        ServiceEngineSource *engines = m_context.engines;
        auto finding = [engines, kind, version] {
            return engines->installed(kind, version, std::nullopt, false);
        };
        const std::optional<PrebuiltServiceDownload::InstalledRuntime> found =
            co_await runInBackground(std::move(finding));
        if (!found) {
            throw KIVError(title(kind) +
                           u" was downloaded but its executable could not be verified. Try again."_s);
        }
        if (self) {
            m_availabilityRefresh.reset();
            co_await refresh();
        }
    } catch (const std::exception &error) {
        // Every road that waits for this download (an install, a first start, an add) says a full
        // disk in the install's sentence, never the file system's about a staging file.
        const std::optional<QString> diskFailure = installDiskFailure(error, title(kind));
        installation->failure =
            diskFailure ? std::make_exception_ptr(KIVError(*diskFailure)) : std::current_exception();
    } catch (...) {
        installation->failure = std::current_exception();
    }
    if (installation->failure && installation->cancel.isCancelled()) {
        installation->failure = std::make_exception_ptr(CancellationError());
    }
    if (self && m_installation == installation) {
        m_installation.reset();
        setBusy(false, QString(), std::nullopt);
    }
    installation->done->finish();
}

} // namespace kiv
