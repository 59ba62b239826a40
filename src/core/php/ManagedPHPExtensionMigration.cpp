#include "core/php/ManagedPHPExtensionMigration.h"

#include <set>

#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include "core/foundation/CancellationError.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"
#include "core/php/PHPConfiguration.h"
#include "core/php/PHPExtensionManager.h"
#include "core/php/PHPProfileSnapshot.h"
#include "core/software/PHPRuntimeVersion.h"

namespace kiv::ManagedPHPExtensionMigration {

namespace {

/// True for a record of a kit extension whose module lies in the profile's module cache as
/// `modules/<digest>/<name>.so`.
bool isCarried(const PHPManagedExtension &record, const QString &moduleCache)
{
    static const QRegularExpression digestFolder(QStringLiteral("\\A[a-f0-9]{64}\\z"));
    if ((record.name != QLatin1String("intl") && record.name != QLatin1String("sodium")) || record.zend) {
        return false;
    }
    const QString path = standardizedPath(record.path);
    if (!path.startsWith(moduleCache + QLatin1Char('/')) || canonicalPath(path) != path) {
        return false;
    }
    const QStringList pieces =
        path.sliced(moduleCache.size() + 1).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return pieces.size() == 2 && digestFolder.match(pieces[0]).hasMatch() &&
           pieces[1] == record.name + QStringLiteral(".so");
}

void requireNewerReleaseOfTheLine(const RuntimeInstallation &from, const RuntimeInstallation &to)
{
    const std::optional<PHPRuntimeVersion> old = PHPRuntimeVersion::parse(from.version);
    const std::optional<PHPRuntimeVersion> newer = PHPRuntimeVersion::parse(to.version);
    if (!old || !newer || old->releaseLine() != newer->releaseLine() || !(*old < *newer) ||
        (!old->isPrerelease() && newer->isPrerelease())) {
        throw KIVError(QStringLiteral(
            "PHP extensions can only be carried forward to a newer release in the same release line."));
    }
}

/// Puts the new runtime's engine and then its profile back; returns the first failure, if any.
std::exception_ptr recover(const ManagedPHPExtensionSupport::EngineSnapshot &engine,
                           const PHPProfileSnapshot &profile, const RuntimeInstallation &to,
                           const DataRoot &root)
{
    try {
        engine.restore(ManagedPHPExtensionSupport::EngineSnapshot::take(to, root));
        profile.restore(PHPProfileSnapshot::record(profile.directory));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

} // namespace

std::vector<Selection> plan(const RuntimeInstallation &from, const RuntimeInstallation &to,
                            const DataRoot &root)
{
    requireNewerReleaseOfTheLine(from, to);
    (void)ManagedPHPExtensionSupport::ownedDirectory(from, root);
    (void)ManagedPHPExtensionSupport::ownedDirectory(to, root);
    const std::optional<PHPConfigurationProfile> profile =
        PHPConfiguration::existingProfile(canonicalPath(from.executablePath), root);
    if (!profile) {
        return {};
    }
    const std::vector<PHPManagedExtension> records = PHPExtensionManager::records(*profile);
    const QString moduleCache = standardizedPath(profile->directory + QStringLiteral("/modules"));
    std::vector<Selection> selections;
    std::set<QString> names;
    for (const PHPManagedExtension &record : records) {
        if (!isCarried(record, moduleCache)) {
            continue;
        }
        if (!names.insert(record.name).second) {
            throw KIVError(QStringLiteral("PHP has conflicting ") + record.name +
                           QStringLiteral(" extension records. Review that runtime before updating it."));
        }
        selections.push_back({.name = record.name, .enabled = record.enabled});
    }
    std::sort(selections.begin(), selections.end(),
              [](const Selection &a, const Selection &b) { return a.name < b.name; });
    return selections;
}

QCoro::Task<> migrate(RuntimeInstallation from, RuntimeInstallation to, DataRoot root,
                      PrebuiltPHPDownload::Configuration phpPackages,
                      ManagedPHPExtensionSupport::Progress progress, Preparation prepare,
                      CancellationToken cancel)
{
    const std::vector<Selection> selections = plan(from, to, root);
    if (selections.empty()) {
        co_return;
    }
    cancel.throwIfCancelled();
    const PHPConfigurationProfile profile =
        co_await PHPConfiguration::prepare(to.executablePath, root, phpPackages, cancel);
    const PHPProfileSnapshot profileBefore = PHPProfileSnapshot::record(profile.directory);
    const ManagedPHPExtensionSupport::EngineSnapshot engineBefore =
        ManagedPHPExtensionSupport::EngineSnapshot::take(to, root);

    const auto report = [&progress](const QString &text) {
        if (progress) {
            progress(text);
        }
    };
    std::exception_ptr failure;
    try {
        report(QStringLiteral("Preparing extensions for PHP ") + to.version + QStringLiteral("…"));
        const ManagedPHPExtensionSupport::PreparedPHPExtensions prepared = co_await prepare();
        PHPExtensionManager manager(root);
        for (const Selection &selection : selections) {
            cancel.throwIfCancelled();
            const auto module = prepared.modules.find(selection.name);
            if (module == prepared.modules.end()) {
                throw KIVError(QStringLiteral("The PHP extension bundle is missing ") + selection.name +
                               QLatin1Char('.'));
            }
            report(QStringLiteral("Restoring ") + selection.name + QStringLiteral(" for PHP ") + to.version +
                   QStringLiteral("…"));
            const PHPExtensionInfo imported =
                co_await manager.importExtension(module->second, to, false, cancel);
            if (selection.enabled) {
                co_await manager.setEnabled(true, imported.id, to, cancel);
            }
        }
        cancel.throwIfCancelled();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    const std::exception_ptr recoveryFailure = recover(engineBefore, profileBefore, to, root);
    if (!recoveryFailure) {
        std::rethrow_exception(failure);
    }
    bool cancelled = cancel.isCancelled();
    QString first;
    QString second;
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError &) {
        cancelled = true;
    } catch (const std::exception &error) {
        first = describeError(error);
    }
    try {
        std::rethrow_exception(recoveryFailure);
    } catch (const std::exception &error) {
        second = describeError(error);
    }
    if (cancelled) {
        throw CancellationError();
    }
    throw KIVError(first + QStringLiteral("\nCould not fully restore the new PHP profile: ") + second);
}

QCoro::Task<> migrate(RuntimeInstallation from, RuntimeInstallation to, DataRoot root,
                      ManagedPHPInstaller::Sources sources, ManagedPHPExtensionSupport::Progress progress,
                      CancellationToken cancel)
{
    Preparation preparation = [to, root, sources, progress, cancel] {
        return ManagedPHPExtensionSupport::prepare(to, root, std::nullopt, sources, progress, cancel);
    };
    co_await migrate(std::move(from), std::move(to), std::move(root), sources.configuration,
                     std::move(progress), std::move(preparation), std::move(cancel));
}

} // namespace kiv::ManagedPHPExtensionMigration
