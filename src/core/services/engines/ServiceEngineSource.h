#pragma once

#include <functional>
#include <optional>

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/packages/services/PrebuiltServiceInstallation.h"
#include "core/software/ServiceKind.h"

namespace kiv {

/// Where the service registry gets its engine programs: the one narrow door to the signed
/// engine packages, so the registry needs nothing else of how they are fetched and verified.
class ServiceEngineSource
{
public:
    using ProgressFunction = PrebuiltServiceDownload::ProgressFunction;

    virtual ~ServiceEngineSource() = default;

    /// Makes sure a verified package for the request is installed. Progress may be reported from
    /// any thread. Throws KIVError, network errors and CancellationError.
    virtual QCoro::Task<> install(ServiceKind kind, QString version, std::optional<QString> minimumRelease,
                                  ProgressFunction progress, CancellationToken cancel) = 0;

    /// The best installed package for the request (at least `minimumRelease` of its line when
    /// given), or none (a failed lookup is none too).
    /// Blocking; called from pool threads as well as the main thread.
    virtual std::optional<PrebuiltServiceDownload::InstalledRuntime>
    installed(ServiceKind kind, const QString &version, const std::optional<QString> &minimumRelease,
              bool verifyFiles) const = 0;

    /// The package installed under `packageID`, or none when nothing is installed there. Throws
    /// the verification error of a package that fails its checks (receipt, signature, files).
    /// Blocking; thread-safe.
    virtual std::optional<PrebuiltServiceDownload::InstalledRuntime>
    installedPackage(const QString &packageID, ServiceKind kind, bool verifyFiles) const = 0;

    /// The signed catalogue, fetched and verified. Throws network, HTTP and verification errors.
    virtual QCoro::Task<PrebuiltServiceDownload::Catalog> catalog(CancellationToken cancel) = 0;
    /// The manifest of catalogue bytes, verified again, freshness required. Throws KIVError.
    /// Thread-safe.
    virtual PrebuiltServiceDownload::Manifest verify(const QByteArray &signedData) const = 0;
    /// Downloads and installs one package of a verified catalogue.
    virtual QCoro::Task<PrebuiltServiceDownload::InstalledRuntime>
    download(PrebuiltServiceDownload::Package package, PrebuiltServiceDownload::Catalog catalog,
             ProgressFunction progress, CancellationToken cancel) = 0;
};

/// The real source: signed packages from the package host, installed under the data root.
class PackagedServiceEngines final : public ServiceEngineSource
{
public:
    PackagedServiceEngines(QString root, PrebuiltServiceDownload::Configuration configuration,
                           std::optional<NetworkSessionConfiguration> session = std::nullopt);

    QCoro::Task<> install(ServiceKind kind, QString version, std::optional<QString> minimumRelease,
                          ProgressFunction progress, CancellationToken cancel) override;
    std::optional<PrebuiltServiceDownload::InstalledRuntime>
    installed(ServiceKind kind, const QString &version, const std::optional<QString> &minimumRelease,
              bool verifyFiles) const override;
    std::optional<PrebuiltServiceDownload::InstalledRuntime>
    installedPackage(const QString &packageID, ServiceKind kind, bool verifyFiles) const override;
    QCoro::Task<PrebuiltServiceDownload::Catalog> catalog(CancellationToken cancel) override;
    PrebuiltServiceDownload::Manifest verify(const QByteArray &signedData) const override;
    QCoro::Task<PrebuiltServiceDownload::InstalledRuntime> download(PrebuiltServiceDownload::Package package,
                                                                    PrebuiltServiceDownload::Catalog catalog,
                                                                    ProgressFunction progress,
                                                                    CancellationToken cancel) override;

private:
    QString m_root;
    PrebuiltServiceDownload::Configuration m_configuration;
    std::optional<NetworkSessionConfiguration> m_session;
};

} // namespace kiv
