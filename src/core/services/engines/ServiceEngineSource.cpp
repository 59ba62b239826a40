#include "core/services/engines/ServiceEngineSource.h"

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
PackagedServiceEngines::installed(ServiceKind kind, const QString &version,
                                  const std::optional<QString> &minimumRelease, bool verifyFiles) const
{
    try {
        return PrebuiltServiceDownload::installed(kind, version, minimumRelease, m_root, verifyFiles,
                                                  m_configuration)
            .runtime;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::optional<PrebuiltServiceDownload::InstalledRuntime>
PackagedServiceEngines::installedPackage(const QString &packageID, ServiceKind kind, bool verifyFiles) const
{
    // A package that fails its checks is not "no package": the callers must not fall back to
    // something else when the exact package they are bound to was changed.
    return PrebuiltServiceDownload::installed(packageID, kind, m_root, verifyFiles, m_configuration);
}

QCoro::Task<PrebuiltServiceDownload::Catalog> PackagedServiceEngines::catalog(CancellationToken cancel)
{
    co_return co_await PrebuiltServiceDownload::fetch(m_configuration, m_session, cancel);
}

PrebuiltServiceDownload::Manifest PackagedServiceEngines::verify(const QByteArray &signedData) const
{
    return PrebuiltServiceDownload::verify(signedData, m_configuration, QDateTime::currentDateTimeUtc(),
                                           true);
}

QCoro::Task<PrebuiltServiceDownload::InstalledRuntime>
PackagedServiceEngines::download(PrebuiltServiceDownload::Package package,
                                 PrebuiltServiceDownload::Catalog catalog, ProgressFunction progress,
                                 CancellationToken cancel)
{
    co_return co_await PrebuiltServiceDownload::download(std::move(package), std::move(catalog), m_root,
                                                         m_configuration, m_session, std::move(progress),
                                                         std::move(cancel));
}

} // namespace kiv
