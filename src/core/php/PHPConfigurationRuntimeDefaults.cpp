// The runtime-defaults refresh at the end of every profile preparation.
#include "core/php/PHPConfigurationPreparer.h"

#include <optional>

#include <nlohmann/json.hpp>

#include <QDateTime>

#include "core/foundation/CancellationError.h"
#include <QStringDecoder>

#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"
#include "core/packages/php/PrebuiltPHPDownload.h"
#include "core/php/ManagedPHPExtensionSupport.h"
#include "core/php/PHPConfiguration.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

namespace {

constexpr double featureRunTimeout = 10;
constexpr std::int64_t featureRunOutputLimit = 2'000'000;

/// True when the receipt proves the runtime's files are exactly those of a package in KIV's own
/// signed catalogue, built for this machine. Any doubt answers false.
bool isVerifiedPackage(const QString &receiptPath, const QString &version,
                       const PrebuiltPHPDownload::Configuration &phpPackages)
{
    try {
        const ManagedPHPKit::Receipt receipt =
            ManagedPHPKit::decodeReceipt(PrebuiltPHPDownload::receiptData(receiptPath));
        if (!receipt.signedManifest || !receipt.packageID) {
            return false;
        }
        const PrebuiltPHPDownload::Manifest manifest = PrebuiltPHPDownload::verify(
            *receipt.signedManifest, phpPackages, QDateTime::currentDateTimeUtc(), false);
        for (const PrebuiltPHPDownload::Package &package : manifest.packages) {
            if (package.id != *receipt.packageID) {
                continue;
            }
            const QString architecture = package.architecture == QLatin1String("arm64")
                                             ? QStringLiteral("aarch64")
                                             : package.architecture;
            return package.phpVersion == version && package.recipe == receipt.recipe &&
                   architecture == receipt.architecture && receipt.version == version &&
                   receipt.files == package.files &&
                   PrebuiltPHPDownload::compatible(package, HostPlatform::current());
        }
        return false;
    } catch (const std::exception &) {
        return false;
    }
}

/// Imagick's feature list as PHP reports it without any configuration, or nothing.
QCoro::Task<bool> hasOpenMPFreeImagick(QString executable, CancellationToken cancel)
{
    ProcessRunner::Request request{
        .executable = executable,
        .arguments = {QStringLiteral("-n"), QStringLiteral("-r"),
                      QStringLiteral(
                          "echo json_encode(extension_loaded('imagick') ? "
                          "(Imagick::getConfigureOptions('FEATURES')['FEATURES'] ?? null) : null);")},
        .environment = {{QStringLiteral("PHPRC"), QString()},
                        {QStringLiteral("PHP_INI_SCAN_DIR"), QString()},
                        {QStringLiteral("XDEBUG_MODE"), QStringLiteral("off")}},
        .timeout = featureRunTimeout,
        .outputLimit = featureRunOutputLimit,
    };
    std::optional<ProcessResult> result;
    try {
        result = co_await ProcessRunner::run(std::move(request), cancel);
    } catch (const CancellationError &) {
        throw;
    } catch (const std::exception &) {
        co_return false;
    }
    if (result->exitCode != 0 || !result->stderr.isEmpty()) {
        co_return false;
    }
    try {
        const nlohmann::json features = nlohmann::json::parse(result->stdout.toStdString());
        co_return features.is_string() && PHPManagedRuntimeDefaults::supports(features.get<QString>());
    } catch (const nlohmann::json::exception &) {
        co_return false;
    }
}

} // namespace

QCoro::Task<> PHPConfigurationPreparer::refreshRuntimeDefaults(PHPConfigurationProfile profile, DataRoot root,
                                                               PrebuiltPHPDownload::Configuration phpPackages,
                                                               CancellationToken cancel)
{
    const RuntimeInstallation runtime{
        .family = RuntimeFamily::php,
        .version = profile.version,
        .executablePath = profile.executable,
        .source = QStringLiteral("KIV"),
    };
    const std::optional<QString> folder = ManagedPHPExtensionSupport::managedDirectory(runtime, root);
    if (!folder) {
        co_return; // not a runtime KIV installed: its profile is none of this refresh's business
    }
    const QString receipt = *folder + QStringLiteral("/bin/marlo-extensions.json");
    bool hasBlock = false;
    std::optional<PHPManagedRuntimeDefaults::Identity> identity;
    try {
        identity = PHPManagedRuntimeDefaults::Identity::of(profile.executable, receipt);
    } catch (const KIVError &) {
    }
    if (identity) {
        const auto remembered = m_runtimeDefaults.find(profile.executable);
        if (remembered != m_runtimeDefaults.end() && remembered->second.identity == *identity) {
            hasBlock = remembered->second.hasBlock;
        } else if (!isVerifiedPackage(receipt, profile.version, phpPackages)) {
            m_runtimeDefaults[profile.executable] = {*identity, false};
        } else {
            hasBlock = co_await hasOpenMPFreeImagick(profile.executable, cancel);
            cancel.throwIfCancelled();
            std::optional<PHPManagedRuntimeDefaults::Identity> after;
            try {
                after = PHPManagedRuntimeDefaults::Identity::of(profile.executable, receipt);
            } catch (const KIVError &) {
            }
            if (after != identity) {
                co_return; // the runtime changed while PHP ran: the answer describes other files
            }
            m_runtimeDefaults[profile.executable] = {*identity, hasBlock};
        }
    }
    cancel.throwIfCancelled();

    const QByteArray before = PHPConfiguration::boundedData(profile.iniPath());
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(before);
    if (decoder.hasError()) {
        co_return;
    }
    const QString updated = PHPManagedRuntimeDefaults::applied(text, hasBlock);
    if (updated == text) {
        co_return;
    }
    PHPConfiguration::existingProfile(profile.executable, root);
    if (PHPConfiguration::boundedData(profile.iniPath()) != before) {
        throw KIVError(
            QStringLiteral("PHP configuration changed while KIV was preparing its runtime defaults. Try "
                           "again to use the current file."));
    }
    PHPConfiguration::writePrivate(updated.toUtf8(), profile.iniPath());
}

} // namespace kiv
