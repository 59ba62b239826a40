// The Reverb servers and the developer tools: made with the model, their automatic start after the
// first environment refresh, whose failures the activity log shows.
#include "app/model/AppModel.h"

#include <QPointer>

#include "app/model/BackgroundTask.h"
#include "core/creators/LaravelInstaller.h"
#include "core/creators/PHPDeveloperTools.h"
#include "core/creators/PHPMyAdminInstaller.h"
#include "core/creators/ReverbManager.h"
#include "core/creators/WordPressInstaller.h"
#include "core/packages/php/PrebuiltPHPDownload.h"
#include "core/php/PHPConfiguration.h"

namespace kiv {

namespace {

/// The automatic start of the Reverb servers, with a failure in the activity log: the manager
/// keeps it as its last error, which already names the server.
QCoro::Task<> startReverbServers(AppModel *model, ReverbManager *reverb, CancellationToken cancel)
{
    QPointer<AppModel> self(model);
    const std::optional<QString> before = reverb->lastError();
    co_await reverb->startAutomatically(std::move(cancel));
    if (self && !model->isShuttingDown() && reverb->lastError() && reverb->lastError() != before) {
        model->record(QStringLiteral("Automatic startup · ") + *reverb->lastError(), true);
    }
}

} // namespace

void AppModel::makeCreators()
{
    const DataRoot root = m_settings.root;
    const auto php = m_settings.sources.signedPackages.as<PrebuiltPHPDownload::Configuration>();
    const auto prepare = [root, php](QString executable, CancellationToken cancel) {
        return PHPConfiguration::prepare(std::move(executable), root, php, std::move(cancel));
    };
    m_reverb = std::make_unique<ReverbManager>(ReverbManager::Context{
        .root = root, .prepareConfiguration = prepare, .session = m_settings.downloadSession});
    m_developerTools = std::make_unique<PHPDeveloperTools>(PHPDeveloperTools::Context{
        .root = root, .prepareConfiguration = prepare, .session = m_settings.downloadSession});
    m_laravelInstaller = std::make_unique<LaravelInstaller>(LaravelInstaller::Context{
        .root = root, .prepareConfiguration = prepare, .session = m_settings.downloadSession});
    m_wordPressInstaller = std::make_unique<WordPressInstaller>(WordPressInstaller::Context{
        .root = root, .hosts = {}, .session = m_settings.downloadSession, .prepareConfiguration = prepare});
    m_phpMyAdmin = std::make_unique<PHPMyAdminInstaller>(PHPMyAdminInstaller::Context{
        .root = root, .prepareConfiguration = prepare, .session = m_settings.downloadSession});
}

void AppModel::startReverbAutomatically()
{
    // The manager runs its list once in its life; later refreshes pass through at once.
    m_requests->add([this](CancellationToken cancel) {
        return startReverbServers(this, m_reverb.get(), std::move(cancel));
    });
}

} // namespace kiv
