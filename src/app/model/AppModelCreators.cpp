// The Reverb servers and the developer tools: made with the model, their automatic start after the
// first environment refresh.
#include "app/model/AppModel.h"

#include "app/model/BackgroundTask.h"
#include "core/creators/LaravelInstaller.h"
#include "core/creators/PHPDeveloperTools.h"
#include "core/creators/PHPMyAdminInstaller.h"
#include "core/creators/ReverbManager.h"
#include "core/creators/WordPressInstaller.h"
#include "core/packages/php/PrebuiltPHPDownload.h"
#include "core/php/PHPConfiguration.h"

namespace kiv {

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
    m_requests->add(
        [this](CancellationToken cancel) { return m_reverb->startAutomatically(std::move(cancel)); });
}

} // namespace kiv
