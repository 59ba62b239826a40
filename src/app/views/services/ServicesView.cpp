#include "app/views/services/ServicesView.h"

#include <QAction>
#include <QBoxLayout>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>

#include "app/model/AppDatabaseDiscovery.h"
#include "app/model/AppViewState.h"
#include "app/model/DatabaseOffer.h"
#include "app/model/OperationRunner.h"
#include "app/support/Divider.h"
#include "app/support/EmptyPanel.h"
#include "app/support/ErrorLine.h"
#include "app/support/Spacing.h"
#include "app/support/SymbolLine.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/views/databases/ExternalDatabaseDetail.h"
#include "app/views/services/ReverbView.h"
#include "app/views/services/ServiceActions.h"
#include "app/views/services/ServiceDetail.h"
#include "app/views/services/ServiceListModel.h"
#include "app/views/services/ServiceRowDelegate.h"
#include "core/externaldb/adoption/ExternalDatabaseAdoptionStore.h"
#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

namespace {

constexpr auto refreshPeriod = std::chrono::seconds(60);

QCoro::Task<> rescanAndCheck(AppDatabaseDiscovery *discovery, ServiceManager *services)
{
    // The scan ends quietly when the registry goes away meanwhile (the window closed, the app quit).
    QPointer<ServiceManager> alive(services);
    co_await discovery->refreshDatabaseCandidates(true);
    if (!alive) {
        co_return;
    }
    co_await services->checkForRuntimeUpdates(false);
}

std::optional<ServiceInstance> findInstance(const ServiceManager &services, const QUuid &id)
{
    for (const ServiceInstance &instance : services.instances()) {
        if (instance.id == id) {
            return instance;
        }
    }
    return std::nullopt;
}

bool namesItem(const ServiceManager &services, const ExternalDatabaseManager &externalDatabases,
               const std::optional<QUuid> &id)
{
    if (!id) {
        return false;
    }
    if (findInstance(services, *id)) {
        return true;
    }
    const auto &connections = externalDatabases.connections();
    return std::any_of(connections.begin(), connections.end(),
                       [&](const ExternalDatabaseConnection &connection) { return connection.id == *id; });
}

} // namespace

ServicesView::ServicesView(Context context, QWidget *parent)
    : QWidget(parent)
    , m_context(std::move(context))
    , m_list(new ServiceListModel(m_context.services, m_context.externalDatabases, this))
    , m_refresh(new QTimer(this))
{
    setObjectName(QStringLiteral("servicesPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(makeToolBar());
    layout->addWidget(makeBanner());
    // Said above the list when existing databases fill it; the empty state says it otherwise.
    m_refusal = new ErrorLine(this);
    m_refusal->setObjectName(QStringLiteral("servicesRefusal"));
    m_refusal->setContentsMargins(Spacing::pagePadding, Spacing::rowStep, Spacing::pagePadding,
                                  Spacing::rowStep);
    layout->addWidget(m_refusal);
    m_content = new QStackedWidget(this);
    m_emptyState = makeEmptyState();
    m_content->addWidget(m_emptyState);

    auto *split = new QSplitter(m_content);
    split->setObjectName(QStringLiteral("servicesSplitter"));
    split->setChildrenCollapsible(false);
    m_split = split;
    m_tree = new QTreeView(split);
    m_tree->setObjectName(QStringLiteral("serviceList"));
    m_tree->setAccessibleName(QStringLiteral("Services"));
    m_tree->setModel(m_list);
    m_tree->setItemDelegate(new ServiceRowDelegate(m_tree));
    m_tree->setHeaderHidden(true);
    m_tree->setRootIsDecorated(false);
    // One focus frame around the whole current row, not one around each of its cells.
    m_tree->setAllColumnsShowFocus(true);
    m_tree->setItemsExpandable(false);
    m_tree->setUniformRowHeights(false);
    m_tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_tree->setSelectionMode(QAbstractItemView::SingleSelection);
    m_tree->header()->setStretchLastSection(false);
    m_tree->header()->setSectionResizeMode(ServiceListModel::rowColumn, QHeaderView::Stretch);
    m_tree->header()->setSectionResizeMode(ServiceListModel::runColumn, QHeaderView::ResizeToContents);
    m_tree->setMinimumWidth(Spacing::serviceListNarrowest);
    m_tree->setMaximumWidth(Spacing::serviceListWidest);
    m_detailStack = new QStackedWidget(split);
    m_noSelection = new EmptyPanel(QStringLiteral("externaldrive"), QStringLiteral("Select a service"),
                                   QStringLiteral("Connection details, settings, and logs are right here."),
                                   m_detailStack);
    m_noSelection->setObjectName(QStringLiteral("noServiceSelected"));
    m_detailStack->addWidget(m_noSelection);
    split->addWidget(m_tree);
    split->addWidget(m_detailStack);
    split->setStretchFactor(1, 1);
    split->setSizes({Spacing::serviceListWidest, 600});
    m_content->addWidget(split);
    layout->addWidget(m_content, 1);

    connect(m_tree->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &ServicesView::selectionChanged);
    connect(m_list, &QAbstractItemModel::modelReset, this, [this] {
        m_tree->expandAll();
        placeRunButtons();
        followServices();
    });
    connect(m_list, &QAbstractItemModel::dataChanged, this, &ServicesView::updateRunButtons);
    connect(m_context.viewState, &AppViewState::changed, this, &ServicesView::followModel);
    connect(m_context.services, &ServiceManager::changed, this, &ServicesView::followServices);
    connect(m_context.databaseAdoption, &ExternalDatabaseAdoptionStore::changed, this,
            &ServicesView::followAdoption);
    m_refresh->setInterval(refreshPeriod);
    connect(m_refresh, &QTimer::timeout, this, &ServicesView::refreshWhenDue);
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive && isVisible()) {
            refreshWhenDue();
        }
    });

    m_tree->expandAll();
    placeRunButtons();
    ServiceManager &services = *m_context.services;
    AppViewState &viewState = *m_context.viewState;
    m_instanceCount = services.instances().size();
    // Coming on screen with no selection picks the first managed service, else the first
    // existing database.
    if (!viewState.selectedServiceID()) {
        if (!services.instances().empty()) {
            viewState.setSelectedServiceID(services.instances().front().id);
        } else if (!m_context.externalDatabases->connections().empty()) {
            viewState.setSelectedServiceID(m_context.externalDatabases->connections().front().id);
        }
    }
    followAdoption();
    followServices();
}

QWidget *ServicesView::makeToolBar()
{
    auto *bar = new QToolBar(this);
    bar->setObjectName(QStringLiteral("servicesToolBar"));
    bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    bar->setIconSize(QSize(Spacing::smallSymbolSize, Spacing::smallSymbolSize));
    m_checkUpdates =
        bar->addAction(Symbols::icon(QStringLiteral("arrow.clockwise")), QStringLiteral("Check for Updates"));
    m_checkUpdates->setObjectName(QStringLiteral("checkServiceUpdates"));
    m_checkUpdates->setToolTip(
        QStringLiteral("Check signed service downloads for updates on each installed version line"));
    connect(m_checkUpdates, &QAction::triggered, this, [this] {
        m_context.runner->launch(m_context.runner, m_context.services->checkForRuntimeUpdates(true));
        followServices();
    });
    QAction *exportDiagnostics = bar->addAction(Symbols::icon(QStringLiteral("square.and.arrow.up")),
                                                QStringLiteral("Export Diagnostics"));
    exportDiagnostics->setObjectName(QStringLiteral("exportServiceDiagnostics"));
    exportDiagnostics->setToolTip(
        QStringLiteral("Export service status without credentials, file paths, or raw logs"));
    connect(exportDiagnostics, &QAction::triggered, this,
            [this] { ServiceActions::exportDiagnostics(m_context.runner, m_context.services); });

    auto *menu = new QMenu(bar);
    m_create = menu->addAction(QStringLiteral("Create Service…"));
    m_create->setObjectName(QStringLiteral("createService"));
    connect(m_create, &QAction::triggered, this, [this] { m_context.viewState->setShowAddService(true); });
    QAction *connectExisting = menu->addAction(QStringLiteral("Connect Existing Database…"));
    connectExisting->setObjectName(QStringLiteral("connectExistingDatabase"));
    connect(connectExisting, &QAction::triggered, this,
            [this] { m_context.databaseDiscovery->setShowConnectDatabase(true); });
    menu->addSeparator();
    QAction *webSockets = menu->addAction(QStringLiteral("Reverb…"));
    webSockets->setObjectName(QStringLiteral("showWebSockets"));
    connect(webSockets, &QAction::triggered, this, &ServicesView::showWebSockets);
    auto *add = new QToolButton(bar);
    add->setObjectName(QStringLiteral("addServiceMenu"));
    add->setText(QStringLiteral("Add Service"));
    add->setAccessibleName(QStringLiteral("Add Service"));
    add->setIcon(Symbols::icon(QStringLiteral("plus")));
    add->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    add->setPopupMode(QToolButton::InstantPopup);
    add->setMenu(menu);
    bar->addWidget(add);
    for (QAction *action : {m_checkUpdates, exportDiagnostics, m_create, connectExisting, webSockets}) {
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        addAction(action);
    }
    return bar;
}

QWidget *ServicesView::makeBanner()
{
    m_banner = new QWidget(this);
    m_banner->setObjectName(QStringLiteral("adoptionBanner"));
    auto *outer = new QVBoxLayout(m_banner);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(Spacing::pagePadding, Spacing::rowStep, Spacing::pagePadding, Spacing::rowStep);
    row->setSpacing(Spacing::rowStep);
    auto *symbol = plainLabel(m_banner);
    showSymbol(symbol, QStringLiteral("externaldrive.badge.plus"), Spacing::smallSymbolSize);
    m_bannerText = plainLabel(m_banner);
    m_bannerText->setObjectName(QStringLiteral("adoptionText"));
    auto *bring = new QPushButton(QStringLiteral("Bring into KIV…"), m_banner);
    bring->setObjectName(QStringLiteral("bringIntoKIV"));
    connect(bring, &QPushButton::clicked, this,
            [this] { m_context.databaseDiscovery->setShowConnectDatabase(true); });
    row->addWidget(symbol);
    row->addWidget(m_bannerText);
    row->addStretch(1);
    row->addWidget(bring);
    outer->addLayout(row);
    auto *divider = new Divider(m_banner);
    outer->addWidget(divider);
    return m_banner;
}

QWidget *ServicesView::makeEmptyState()
{
    auto *empty = new QWidget(this);
    empty->setObjectName(QStringLiteral("noServices"));
    auto *layout = new QVBoxLayout(empty);
    layout->setContentsMargins(0, Spacing::groupStep, 0, Spacing::groupStep);
    layout->setSpacing(Spacing::groupStep);
    m_emptyPanel = new EmptyPanel(QStringLiteral("externaldrive.connected.to.line.below"), {}, {}, empty);
    layout->addWidget(m_emptyPanel);
    m_emptyActions = new QWidget(empty);
    auto *actions = new QVBoxLayout(m_emptyActions);
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(Spacing::groupStep);
    auto *add = new QPushButton(Symbols::icon(QStringLiteral("plus")), QStringLiteral("Add a Service"),
                                m_emptyActions);
    add->setObjectName(QStringLiteral("addFirstService"));
    add->setDefault(true);
    connect(add, &QPushButton::clicked, this, [this] { m_context.viewState->setShowAddService(true); });
    auto *connectExisting = new QPushButton(QStringLiteral("Connect Existing Database…"), m_emptyActions);
    connectExisting->setObjectName(QStringLiteral("connectFirstDatabase"));
    connectExisting->setFlat(true);
    connect(connectExisting, &QPushButton::clicked, this,
            [this] { m_context.databaseDiscovery->setShowConnectDatabase(true); });
    actions->addWidget(add, 0, Qt::AlignHCenter);
    actions->addWidget(connectExisting, 0, Qt::AlignHCenter);
    layout->addWidget(m_emptyActions);
    layout->addStretch(1);
    return empty;
}

void ServicesView::followServices()
{
    const std::size_t count = m_context.services->instances().size();
    if (count != m_instanceCount) {
        m_instanceCount = count;
        // A selection that names nothing falls to the newest managed service.
        if (!namesItem(*m_context.services, *m_context.externalDatabases,
                       m_context.viewState->selectedServiceID())) {
            const auto &instances = m_context.services->instances();
            m_context.viewState->setSelectedServiceID(
                instances.empty() ? std::nullopt : std::optional<QUuid>(instances.back().id));
        }
    }
    const bool empty =
        m_context.services->instances().empty() && m_context.externalDatabases->connections().empty();
    m_content->setCurrentWidget(empty ? m_emptyState : m_split);
    // An unreadable registry is said as a failure: an empty list would tell the user their
    // services are gone, and an offer to add one would only be refused.
    const std::optional<QString> &failure = m_context.services->registryFailure();
    if (failure) {
        m_emptyPanel->setTexts(QStringLiteral("Services Could Not Be Read"), *failure);
    } else {
        m_emptyPanel->setTexts(
            QStringLiteral("No services"),
            QStringLiteral("Databases, caches, search, mail, and storage. Each service gets "
                           "its own home in KIV."));
    }
    m_emptyActions->setVisible(!failure);
    m_refusal->setMessage(empty ? std::nullopt : failure);
    // A service made now would be refused: the list it joins could not be read.
    m_create->setEnabled(!failure);
    m_checkUpdates->setEnabled(!m_context.services->isCheckingRuntimeUpdates());
    m_checkUpdates->setText(m_context.services->isCheckingRuntimeUpdates()
                                ? QStringLiteral("Checking Updates…")
                                : QStringLiteral("Check for Updates"));
    updateRunButtons();
    showDetail();
}

void ServicesView::followModel()
{
    showDetail();
}

void ServicesView::followAdoption()
{
    const std::size_t candidates = m_context.databaseAdoption->candidates().size();
    m_banner->setVisible(candidates > 0);
    m_bannerText->setText(candidates == 1 ? QStringLiteral("An existing database server is available.")
                                          : QStringLiteral("Existing database servers are available."));
}

void ServicesView::selectionChanged()
{
    if (m_selecting) {
        return;
    }
    const QModelIndex current = m_tree->currentIndex();
    if (current.isValid() && !current.data(ServiceListModel::isSectionRole).toBool()) {
        m_context.viewState->setSelectedServiceID(current.data(ServiceListModel::itemIDRole).toUuid());
    }
}

void ServicesView::placeRunButtons()
{
    const QModelIndex managed = m_list->index(0, 0);
    if (!managed.isValid() ||
        !m_list->data(managed, Qt::DisplayRole).toString().startsWith(QLatin1String("Managed"))) {
        return;
    }
    for (int row = 0; row < m_list->rowCount(managed); ++row) {
        const QModelIndex cell = m_list->index(row, ServiceListModel::runColumn, managed);
        auto *button = new QPushButton(m_tree);
        button->setObjectName(QStringLiteral("runService"));
        button->setFlat(true);
        const QUuid id = cell.data(ServiceListModel::itemIDRole).toUuid();
        button->setProperty("serviceID", id);
        connect(button, &QPushButton::clicked, this, [this, id] {
            if (const std::optional<ServiceInstance> instance = findInstance(*m_context.services, id)) {
                ServiceActions::toggle(m_context.runner, m_context.services, *instance);
            }
        });
        m_tree->setIndexWidget(cell, button);
    }
    updateRunButtons();
}

void ServicesView::updateRunButtons()
{
    const QModelIndex managed = m_list->index(0, 0);
    for (int row = 0; managed.isValid() && row < m_list->rowCount(managed); ++row) {
        const QModelIndex cell = m_list->index(row, ServiceListModel::runColumn, managed);
        if (auto *button = qobject_cast<QPushButton *>(m_tree->indexWidget(cell))) {
            const QString label = cell.data(ServiceListModel::runLabelRole).toString();
            button->setText(label);
            button->setAccessibleName(label + QLatin1Char(' ') +
                                      m_list->index(row, 0, managed).data(Qt::DisplayRole).toString());
            button->setEnabled(cell.data(ServiceListModel::runEnabledRole).toBool());
        }
    }
}

void ServicesView::showDetail()
{
    const std::optional<QUuid> selected = m_context.viewState->selectedServiceID();
    const QModelIndex row = selected ? m_list->indexOf(*selected) : QModelIndex();
    if (m_tree->currentIndex() != row) {
        m_selecting = true;
        m_tree->setCurrentIndex(row);
        m_selecting = false;
    }
    if (selected && findInstance(*m_context.services, *selected)) {
        if (!m_detail || m_detail->instanceID() != *selected) {
            // Each service gets a pane of its own, so its presentation state starts afresh. The old
            // pane goes later: this may run inside one of its own slots.
            if (m_detail) {
                m_detail->hide();
                m_detail->deleteLater();
            }
            m_detail = new ServiceDetail(m_context, *selected, m_detailStack);
            m_detailStack->addWidget(m_detail);
        }
        dropExistingPane();
        m_detailStack->setCurrentWidget(m_detail);
        return;
    }
    if (m_detail) {
        m_detail->hide();
        m_detail->deleteLater();
        m_detail = nullptr;
    }
    for (const ExternalDatabaseConnection &connection : m_context.externalDatabases->connections()) {
        if (selected && connection.id == *selected) {
            // A pane per connection; an edit of the same one reaches its pane as new values.
            if (m_existing && m_existing->connectionID() == connection.id) {
                m_existing->setConnection(connection);
            } else {
                dropExistingPane();
                m_existing = m_context.makeConnectionPane(connection, m_detailStack);
                m_detailStack->addWidget(m_existing);
            }
            m_detailStack->setCurrentWidget(m_existing);
            return;
        }
    }
    dropExistingPane();
    m_detailStack->setCurrentWidget(m_noSelection);
}

void ServicesView::dropExistingPane()
{
    if (m_existing) {
        m_existing->hide();
        m_existing->deleteLater();
        m_existing = nullptr;
    }
}

void ServicesView::showWebSockets()
{
    if (m_webSockets) {
        return;
    }
    m_webSockets = new ReverbView(m_context, this);
    m_webSockets->setAttribute(Qt::WA_DeleteOnClose);
    m_webSockets->open();
}

void ServicesView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_refresh->start();
    refreshWhenDue();
}

void ServicesView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_refresh->stop();
}

void ServicesView::refreshWhenDue()
{
    if (QGuiApplication::applicationState() != Qt::ApplicationActive ||
        m_context.viewState->selection() != Destination::services ||
        m_context.databaseDiscovery->databaseOffer().showConnectDatabase) {
        return;
    }
    m_context.runner->launch(m_context.runner,
                             rescanAndCheck(m_context.databaseDiscovery, m_context.services));
}

} // namespace kiv
