#include "core/services/registry/ServiceManager.h"

#include <QPointer>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/routing/LocalCertificateTrust.h"
#include "core/services/instances/ServiceDataSafety.h"
#include "core/services/processes/ServiceTLS.h"

namespace kiv {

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
                // The same user trust the local sites use: the user's own store, never the
                // machine-wide one, which only the explicit system-wide choice touches.
                if (!m_context.trustStore) {
                    throw KIVError(
                        QStringLiteral("KIV has no certificate trust store to add its local authority to."));
                }
                co_await LocalCertificateTrust::ensureTrusted(m_context.root,
                                                              NssTrustStore(*m_context.trustStore), cancel);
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
