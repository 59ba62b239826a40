#include "app/shell/MainWindow.h"

#include <algorithm>

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QListView>
#include <QPointer>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/model/AppDatabaseDiscovery.h"
#include "app/model/AppModel.h"
#include "app/model/AppSelection.h"
#include "app/model/DatabaseOffer.h"
#include "app/shell/AreaContexts.h"
#include "app/shell/DestinationListModel.h"
#include "app/shell/ErrorBanner.h"
#include "app/shell/KeyboardConventions.h"
#include "app/shell/MainMenu.h"
#include "app/shell/SidebarDelegate.h"
#include "app/shell/WindowPlacement.h"
#include "app/views/activity/ActivityPage.h"
#include "app/views/databases/ExternalDatabaseConnectView.h"
#include "app/views/debugger/DebuggerWorkspaceView.h"
#include "app/views/dumps/DumpsView.h"
#include "app/views/logs/LogsView.h"
#include "app/views/mail/MailView.h"
#include "app/views/maintenance/KIVHelpView.h"
#include "app/views/maintenance/MigrationView.h"
#include "app/views/runtimes/RuntimesPage.h"
#include "app/views/services/AddServiceSheet.h"
#include "app/views/services/ServicesView.h"
#include "app/views/settings/LocalRoutingSheet.h"
#include "app/views/settings/SettingsWindow.h"
#include "app/views/sharing/SharingView.h"
#include "app/views/sites/AddSiteSheet.h"
#include "app/views/sites/SiteActions.h"
#include "app/views/sites/SitesPage.h"
#include "app/views/updates/UpdatesPage.h"
#include "core/foundation/KIVIdentity.h"
#include "core/sites/SiteManager.h"
#include "platform/defaults/UserDefaults.h"

namespace kiv {

namespace {

const QString geometryKey = QStringLiteral("mainWindowGeometry");
const QString splitterKey = QStringLiteral("mainWindowSplitter");
constexpr int sidebarWidth = 170;
constexpr int sidebarNarrowest = 150;
constexpr int sidebarWidest = 280;

} // namespace

MainWindow::MainWindow(AppModel *model, QWidget *parent)
    : QMainWindow(parent)
    , m_model(model)
    , m_defaults(KIVIdentity::userDefaults())
{
    // First, so every widget of the window is polished with it.
    qApp->installEventFilter(new KeyboardConventions(this));
    setWindowTitle(QStringLiteral("KIV"));
    setObjectName(QStringLiteral("main"));
    resize(firstRunSize);

    m_splitter = new QSplitter(this);
    m_splitter->setObjectName(QStringLiteral("mainSplitter"));
    m_splitter->setChildrenCollapsible(false);
    m_destinations = new DestinationListModel(&model->selection(), &model->sites(), &model->services(), this);
    m_sidebar = new QListView(m_splitter);
    m_sidebar->setObjectName(QStringLiteral("sidebar"));
    m_sidebar->setAccessibleName(QStringLiteral("Pages"));
    m_sidebar->setModel(m_destinations);
    m_sidebar->setItemDelegate(new SidebarDelegate(m_sidebar));
    m_sidebar->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_sidebar->setSelectionMode(QAbstractItemView::SingleSelection);
    m_sidebar->setFrameShape(QFrame::NoFrame);
    m_sidebar->setMinimumWidth(sidebarNarrowest);
    m_sidebar->setMaximumWidth(sidebarWidest);

    auto *detail = new QWidget(m_splitter);
    detail->setObjectName(QStringLiteral("detailColumn"));
    auto *column = new QVBoxLayout(detail);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_banner = new ErrorBanner(&model->viewState(), detail);
    column->addWidget(m_banner);
    m_pages = new QStackedWidget(detail);
    m_pages->setObjectName(QStringLiteral("pages"));
    column->addWidget(m_pages, 1);
    m_splitter->addWidget(m_sidebar);
    m_splitter->addWidget(detail);
    m_splitter->setStretchFactor(1, 1);
    m_splitter->setSizes({sidebarWidth, firstRunSize.width() - sidebarWidth});
    setCentralWidget(m_splitter);

    auto *menu = new MainMenu(this, &model->viewState());
    connect(menu, &MainMenu::refreshRequested, this, [this] { m_model->requestRefresh(); });
    connect(menu, &MainMenu::stopAllRequested, this, [this] { m_model->requestStopAll(); });
    connect(menu, &MainMenu::pageRequested, this,
            [this](Destination destination) { m_model->viewState().setSelection(destination); });
    connect(menu, &MainMenu::parkRequested, this,
            [this] { SiteActions::parkFolder(&m_model->projects(), this); });
    connect(menu, &MainMenu::quitRequested, this, &MainWindow::quitRequested);
    connect(menu, &MainMenu::settingsRequested, this, &MainWindow::showSettings);
    connect(menu, &MainMenu::helpRequested, this, &MainWindow::showHelp);
    // Known from the launch: the list is read once, and a refusal holds until KIV restarts.
    menu->allowSiteChanges(!model->sites().changesRefusal());
    connect(m_sidebar->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex &current) {
                if (current.isValid()) {
                    m_model->viewState().setSelection(DestinationListModel::destination(current.row()));
                }
            });
    connect(m_splitter, &QSplitter::splitterMoved, this, &MainWindow::saveLayout);

    restoreLayout();
    followModel();

    // Any dialog of the app, wherever it is opened, holds an offer back while it is shown.
    qApp->installEventFilter(this);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &MainWindow::reportReadiness);
    connect(m_model, &AppModel::changed, this, &MainWindow::followModel);
}

MainWindow::~MainWindow()
{
    qApp->removeEventFilter(this);
    saveLayout();
}

QWidget *MainWindow::page(Destination destination) const
{
    return m_pageDestination == destination ? m_page.data() : nullptr;
}

QWidget *MainWindow::makePage(Destination destination)
{
    switch (destination) {
    case Destination::sites:
        return new SitesPage(sitesContextOf(*m_model), m_pages);
    case Destination::activity:
        return new ActivityPage(m_model->viewState(), m_pages);
    case Destination::dumps:
        return new DumpsView(dumpsContextOf(*m_model), m_pages);
    case Destination::logs:
        return new LogsView(logsContextOf(*m_model), m_pages);
    case Destination::updates:
        return new UpdatesPage(updatesContextOf(*m_model), m_pages);
    case Destination::php:
        return new RuntimesPage(runtimesContextOf(*m_model), RuntimeFamily::php, m_pages);
    case Destination::node:
        return new RuntimesPage(runtimesContextOf(*m_model), RuntimeFamily::node, m_pages);
    case Destination::bun:
        return new RuntimesPage(runtimesContextOf(*m_model), RuntimeFamily::bun, m_pages);
    case Destination::services:
        return new ServicesView(servicesContextOf(*m_model), m_pages);
    case Destination::sharing:
        return new SharingView(sharingContextOf(*m_model), m_pages);
    case Destination::mail:
        return new MailView(mailContextOf(*m_model), m_pages);
    case Destination::debugger:
        return new DebuggerWorkspaceView(debuggerContextOf(*m_model), m_pages);
    }
    Q_UNREACHABLE();
    return nullptr;
}

void MainWindow::bringForward()
{
    if (isMinimized()) {
        showNormal();
    } else {
        show();
    }
    raise();
    activateWindow();
}

TrayMenu::Context MainWindow::trayMenuContext() const
{
    return trayMenuContextOf(*m_model);
}

void MainWindow::showSettings()
{
    // One window for the app's whole run, so it reopens on the page it showed.
    if (!m_settings) {
        m_settings = new SettingsWindow(settingsContextOf(*m_model), this);
    }
    m_settings->show();
    m_settings->raise();
    m_settings->activateWindow();
}

void MainWindow::showHelp()
{
    if (!m_help) {
        m_help = new KIVHelpView(databasesSheetMakerOf(*m_model), this);
    }
    m_help->show();
    m_help->raise();
    m_help->activateWindow();
}

void MainWindow::showPage(Destination destination)
{
    if (!m_page || m_pageDestination != destination) {
        QPointer<QWidget> left = m_page;
        m_page = makePage(destination);
        m_pageDestination = destination;
        m_pages->addWidget(m_page);
        // Hidden first, so its timers and polls stop on the hide event; deleted later, because
        // the choice may come from a control on the page that is leaving.
        m_pages->setCurrentWidget(m_page);
        if (left) {
            m_pages->removeWidget(left);
            left->deleteLater();
        }
    }
    const QModelIndex row = m_destinations->index(DestinationListModel::row(destination));
    if (m_sidebar->currentIndex() != row) {
        m_sidebar->setCurrentIndex(row);
    }
}

void MainWindow::followModel()
{
    showPage(m_model->viewState().selection().value_or(Destination::sites));
    presentConnectDatabase();
    presentAddSite();
    presentAddService();
    presentMigration();
    presentLocalRoutingSetup();
}

void MainWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    // Coming back to the window is when the user may have changed the machine's set-up meanwhile.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        m_model->refreshRoutingWhenActive();
    }
    if (event->type() == QEvent::ActivationChange || event->type() == QEvent::WindowStateChange) {
        reportReadiness();
    }
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    reportReadiness();
}

void MainWindow::hideEvent(QHideEvent *event)
{
    QMainWindow::hideEvent(event);
    saveLayout();
    reportReadiness();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    saveLayout();
    QMainWindow::closeEvent(event);
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if ((event->type() == QEvent::Show || event->type() == QEvent::Hide) && watched != this &&
        watched->isWidgetType()) {
        const auto *widget = static_cast<QWidget *>(watched);
        if (widget->isWindow() && widget->isModal()) {
            // Judged once the show or hide has finished, when the window's visibility is settled.
            QMetaObject::invokeMethod(this, &MainWindow::reportReadiness, Qt::QueuedConnection);
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::reportReadiness()
{
    const bool ready = QGuiApplication::applicationState() == Qt::ApplicationActive && isVisible() &&
                       !isMinimized() && !hasDialogOpen();
    m_model->databaseDiscovery().setMainWindowReady(ready);
}

bool MainWindow::hasDialogOpen() const
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    return std::any_of(windows.begin(), windows.end(), [this](const QWidget *window) {
        return window != this && window->isVisible() && window->isModal();
    });
}

void MainWindow::presentConnectDatabase()
{
    const DatabaseOffer &offer = m_model->databaseDiscovery().databaseOffer();
    if (!offer.showConnectDatabase || m_connectDatabase) {
        return;
    }
    m_connectDatabase = new ExternalDatabaseConnectView(
        databaseSheetContextOf(*m_model),
        {offer.connectionDraft, offer.automaticOffer, offer.forAdoption, {}}, this);
    m_connectDatabase->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_connectDatabase, &QDialog::finished, this, [this] {
        m_model->databaseDiscovery().setShowConnectDatabase(false);
        m_model->databaseDiscovery().finishDatabaseOffer();
    });
    m_connectDatabase->open();
}

void MainWindow::presentAddService()
{
    if (!m_model->viewState().showAddService() || m_addService) {
        return;
    }
    m_addService = new AddServiceSheet(addServiceContextOf(*m_model), this);
    m_addService->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_addService, &QDialog::finished, this,
            [this] { m_model->viewState().setShowAddService(false); });
    m_addService->open();
}

void MainWindow::presentLocalRoutingSetup()
{
    if (!m_model->viewState().showLocalRoutingSetup() || m_localRouting) {
        return;
    }
    m_localRouting = new LocalRoutingSheet(localRoutingContextOf(*m_model), this);
    m_localRouting->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_localRouting, &QDialog::finished, this,
            [this] { m_model->viewState().setShowLocalRoutingSetup(false); });
    m_localRouting->open();
}

void MainWindow::presentAddSite()
{
    if (!m_model->viewState().showAddSite() || m_addSiteOpen) {
        return;
    }
    // Every Add Site control is disabled over a list this version may not change; a request that
    // still arrives opens no sheet whose every site would be refused.
    if (m_model->sites().changesRefusal()) {
        m_model->viewState().setShowAddSite(false);
        return;
    }
    m_addSiteOpen = true;
    auto *sheet = new AddSiteSheet(sitesContextOf(*m_model), this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QDialog::finished, this, [this] {
        m_addSiteOpen = false;
        m_model->viewState().setShowAddSite(false);
    });
    sheet->open();
}

void MainWindow::presentMigration()
{
    if (!m_model->viewState().showMigration() || m_migration) {
        return;
    }
    m_migration = new MigrationView(migrationContextOf(*m_model), this);
    m_migration->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_migration, &QDialog::finished, this, [this] { m_model->viewState().setShowMigration(false); });
    m_migration->open();
}

void MainWindow::restoreLayout()
{
    if (const std::optional<QVariant> geometry = m_defaults->value(geometryKey)) {
        const QString stored = geometry->toString();
        if (!WindowPlacement::apply(*this, stored)) {
            restoreGeometry(QByteArray::fromBase64(stored.toLatin1())); // as earlier versions stored it
        }
    }
    if (const std::optional<QVariant> splitter = m_defaults->value(splitterKey)) {
        m_splitter->restoreState(QByteArray::fromBase64(splitter->toByteArray()));
    }
}

void MainWindow::saveLayout()
{
    m_defaults->setValue(geometryKey, WindowPlacement::describe(*this));
    m_defaults->setValue(splitterKey, QString::fromLatin1(m_splitter->saveState().toBase64()));
}

} // namespace kiv
