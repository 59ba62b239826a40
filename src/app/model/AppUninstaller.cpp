#include "app/model/AppUninstaller.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "app/model/LoginItemManager.h"
#include "app/model/UninstallReview.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVIdentity.h"
#include "core/foundation/KIVPaths.h"
#include "core/routing/LocalCertificateTrust.h"
#include "core/routing/LocalRoutingManager.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/sites/SiteManager.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/trash/Trash.h"
#include "platform/trust/NssTrustStore.h"

namespace kiv {

namespace {

bool entryExists(const QString &path)
{
    return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
}

} // namespace

AppUninstaller::AppUninstaller(Context context)
    : m_context(std::move(context))
{}

UninstallReview AppUninstaller::review(bool removeData) const
{
    const QString program =
        m_context.program.isEmpty() ? QCoreApplication::applicationFilePath() : m_context.program;
    UninstallReview review{.installation = AppInstallation::of(program, m_context.dpkgInfo.isEmpty()
                                                                            ? AppInstallation::dpkgInfoFolder
                                                                            : m_context.dpkgInfo),
                           .removeData = removeData};
    const QString home = KIVPaths::home();
    const QString root = QDir::cleanPath(m_context.sites->root().path());
    if (removeData) {
        // Without KIV_HOME and MARLO_HOME: a data root they chose is the user's to remove.
        const QString standard = QDir::cleanPath(KIVIdentity::dataRoot(home, EnvironmentMap()));
        if (standard != root) {
            throw KIVError(QStringLiteral("This app is using a custom data folder. Keep its data during "
                                          "uninstall and remove that folder separately after reviewing "
                                          "its contents."));
        }
        if (entryExists(root)) {
            review.dataRoot = root;
        }
        review.preferences = m_context.defaults->filePath();
    }
    review.removesHelper = m_context.localRouting->systemStatus().helperRegistered;
    if (m_context.loginItem->status() == LoginItemManager::Status::enabled) {
        review.loginItem = m_context.loginItem->entryFolder() + QStringLiteral("/kiv.desktop");
    }
    review.removesTrust =
        removeData && QFileInfo::exists(LocalCertificateTrust::authorityPath(m_context.sites->root()));
    for (const KIVShell shell : KIVShells::allCases) {
        TerminalIntegrationReview change = TerminalIntegration::review(
            shell, home, m_context.runtimes->root().path(), true, currentEnvironment());
        if (change.alreadyInstalled) {
            review.shellFiles.push_back(std::move(change));
        }
    }
    return review;
}

QCoro::Task<> AppUninstaller::uninstall(bool removeData)
{
    // Everything is checked and prepared before the first change, on the helper's current state.
    co_await m_context.localRouting->refreshSystemStatus();
    const UninstallReview review = this->review(removeData);

    if (review.removesHelper) {
        // Stopping the helper also puts back the resolver it had taken over.
        co_await m_context.localRouting->unregisterHelper();
    }
    if (review.loginItem) {
        m_context.loginItem->applyEnabled(false);
        if (const std::optional<QString> failure = m_context.loginItem->error()) {
            throw KIVError(*failure);
        }
    }
    if (review.removeData) {
        co_await LocalCertificateTrust::removeUserTrust(
            m_context.sites->root(), NssTrustStore(NssTrustStore::userDefault(KIVPaths::home())), {});
    }
    for (const TerminalIntegrationReview &shellFile : review.shellFiles) {
        TerminalIntegration::apply(shellFile, m_context.runtimes->root().path());
    }
    QCoro::Task<> stopping = m_context.shutDown();
    co_await std::move(stopping);
    for (const QString &item : review.trashItems()) {
        try {
            Trash::moveToTrash(item);
        } catch (const std::exception &failure) {
            throw KIVError(QString::fromUtf8(failure.what()));
        }
    }
    if (review.removeData) {
        m_context.defaults->removeAll();
    }
    if (const std::optional<QString> &package = review.installation.debianPackage;
        package && m_context.record) {
        m_context.record(QStringLiteral("KIV’s own set-up is removed; remove the program with: ") +
                         AppInstallation::removalCommand(*package));
    }
    m_context.quit();
}

} // namespace kiv
