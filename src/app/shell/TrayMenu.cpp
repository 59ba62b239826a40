#include "app/shell/TrayMenu.h"

#include <QAction>
#include <QIcon>

#include "app/model/AppModel.h"
#include "app/support/Symbols.h"
#include "app/views/sites/SiteActions.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sites/SiteManager.h"
#include "core/software/ServiceKind.h"

namespace kiv {

TrayMenu::TrayMenu(AppModel *model, QWidget *parent)
    : QMenu(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("trayMenu"));
    connect(this, &QMenu::aboutToShow, this, &TrayMenu::rebuild);
    const auto announce = [this] { Q_EMIT summaryChanged(summary()); };
    connect(&model->sites(), &SiteManager::runningSitesChanged, this, announce);
    connect(&model->services(), &ServiceManager::changed, this, announce);
    rebuild();
}

void TrayMenu::rebuild()
{
    clear();
    addSection(QStringLiteral("Running Sites"));
    bool anySite = false;
    for (const Site &site : m_model->sites().sites()) {
        if (!m_model->sites().state(site).isRunning()) {
            continue;
        }
        anySite = true;
        const QString address = site.localURL();
        QAction *open =
            addAction(Symbols::icon(symbol(site.kind)), site.name + QStringLiteral("  ") + address);
        open->setObjectName(QStringLiteral("traySite"));
        open->setToolTip(QStringLiteral("Open in Browser"));
        connect(open, &QAction::triggered, this, [this, site] { SiteActions::openInBrowser(m_model, site); });
    }
    if (!anySite) {
        addAction(QStringLiteral("No sites running"))->setEnabled(false);
    }
    addSection(QStringLiteral("Running Services"));
    bool anyService = false;
    for (const ServiceInstance &instance : m_model->services().instances()) {
        if (!m_model->services().status(instance.id).isRunning()) {
            continue;
        }
        anyService = true;
        QAction *service = addAction(
            Symbols::icon(QStringLiteral("server.rack")),
            QStringLiteral("%1  %2 · %3").arg(instance.name, kiv::title(instance.kind)).arg(instance.port));
        service->setObjectName(QStringLiteral("trayService"));
        service->setEnabled(false);
    }
    if (!anyService) {
        addAction(QStringLiteral("No services running"))->setEnabled(false);
    }
    addSeparator();
    QAction *openWindow = addAction(QStringLiteral("Open KIV"), this, &TrayMenu::openWindowRequested);
    openWindow->setObjectName(QStringLiteral("trayOpen"));
    QAction *stopAll =
        addAction(Symbols::icon(QStringLiteral("stop.fill")), QStringLiteral("Stop All KIV Processes"));
    stopAll->setObjectName(QStringLiteral("trayStopAll"));
    connect(stopAll, &QAction::triggered, this, [this] { m_model->requestStopAll(); });
    addSeparator();
    QAction *quit = addAction(QStringLiteral("Quit KIV"), this, &TrayMenu::quitRequested);
    quit->setObjectName(QStringLiteral("trayQuit"));
}

QString TrayMenu::summary() const
{
    const int sites = m_model->runningSiteCount();
    const int services = m_model->runningServiceCount();
    if (sites == 0 && services == 0) {
        return QStringLiteral("KIV · nothing running");
    }
    return QStringLiteral("KIV · %1 %2, %3 %4 running")
        .arg(sites)
        .arg(sites == 1 ? QStringLiteral("site") : QStringLiteral("sites"))
        .arg(services)
        .arg(services == 1 ? QStringLiteral("service") : QStringLiteral("services"));
}

} // namespace kiv
