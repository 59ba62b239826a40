#include "core/services/ServiceManager.h"

#include <QPointer>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/services/ServiceDataSafety.h"
#include "core/services/ServiceTLS.h"

namespace kiv {

namespace {

/// Installs the local authority into the system and browser trust stores with mkcert.
QCoro::Task<> trustAuthority(DataRoot root, CancellationToken cancel)
{
    const std::optional<QString> tool = KIVPaths::executable(QStringLiteral("mkcert"));
    if (!tool) {
        throw KIVError(QStringLiteral("Install mkcert in Tools to secure local object storage."));
    }
    ProcessRunner::Request request;
    request.executable = *tool;
    request.arguments = {QStringLiteral("-install")};
    request.environment[QStringLiteral("CAROOT")] = root.certificateAuthority();
    request.timeout = 120;
    request.outputLimit = 2'000'000;
    const ProcessResult result = co_await ProcessRunner::run(std::move(request), cancel);
    result.requireSuccess();
}

} // namespace

QCoro::Task<> ServiceManager::configureTLS(bool enabled, ServiceInstance instance, bool trustCertificate,
                                           CancellationToken cancel)
{
    const auto position = std::find_if(m_instances.begin(), m_instances.end(),
                                       [&](const ServiceInstance &i) { return i.id == instance.id; });
    const bool storage = instance.kind == ServiceKind::minio || instance.kind == ServiceKind::rustfs;
    if (!storage || position == m_instances.end() || *position != instance || hasOwnedProcess(instance.id) ||
        m_activeStarts.contains(instance.id) || m_reservedInstances.contains(instance.id) ||
        m_stoppingInstances.contains(instance.id)) {
        throw KIVError(QStringLiteral("Stop this object-storage service before changing HTTPS."));
    }
    const auto index = std::distance(m_instances.begin(), position);
    reserve(instance.id);
    QPointer<ServiceManager> self(this);
    std::exception_ptr failure;
    try {
        co_await ServiceDataSafety::requireNotInUse(directory(instance), cancel);
        if (enabled) {
            co_await ServiceTLS::prepare(instance, m_context.root, cancel);
            if (trustCertificate) {
                co_await trustAuthority(m_context.root, cancel);
            }
        }
        cancel.throwIfCancelled();
        if (!self) {
            throw CancellationError();
        }
        if (index >= std::ssize(m_instances) || m_instances[index] != instance) {
            throw KIVError(QStringLiteral("The service changed. Review HTTPS again."));
        }
        m_instances[index].tlsEnabled = enabled;
        try {
            persist();
        } catch (...) {
            m_instances[index] = instance;
            throw;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        release(instance.id);
        if (!failure) {
            Q_EMIT changed();
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace kiv
