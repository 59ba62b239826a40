#include "core/services/ServiceEngineSource.h"

namespace kiv {

PackagedServiceEngines::PackagedServiceEngines(QString root,
                                               PrebuiltServiceDownload::Configuration configuration,
                                               std::optional<NetworkSessionConfiguration> session)
    : m_root(std::move(root))
    , m_configuration(std::move(configuration))
    , m_session(std::move(session))
{}

QCoro::Task<> PackagedServiceEngines::install(ServiceKind kind, QString version,
                                              std::optional<QString> minimumRelease,
                                              ProgressFunction progress, CancellationToken cancel)
{
    cancel.throwIfCancelled();
    if (progress) {
        progress(
            ServiceInstallationProgress{QStringLiteral("Checking %1 downloads…").arg(title(kind)), 0, {}});
    }
    co_await PrebuiltServiceDownload::install(kind, version, minimumRelease, m_root, m_configuration,
                                              m_session, progress, cancel);
}

std::optional<PrebuiltServiceDownload::InstalledRuntime>
PackagedServiceEngines::installed(ServiceKind kind, const QString &version, bool verifyFiles) const
{
    try {
        return PrebuiltServiceDownload::installed(kind, version, std::nullopt, m_root, verifyFiles,
                                                  m_configuration)
            .runtime;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::optional<PrebuiltServiceDownload::InstalledRuntime>
PackagedServiceEngines::installedPackage(const QString &packageID, ServiceKind kind, bool verifyFiles) const
{
    try {
        return PrebuiltServiceDownload::installed(packageID, kind, m_root, verifyFiles, m_configuration);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace kiv
