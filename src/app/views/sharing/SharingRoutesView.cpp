#include "app/views/sharing/SharingRoutesView.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include "app/model/OperationRunner.h"
#include "app/support/FileDialogs.h"
#include "app/support/KIVCard.h"
#include "app/support/LayoutRows.h"
#include "app/support/MessageBoxes.h"
#include "app/support/PickerItems.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/sharing/SharingConnectorSheet.h"
#include "app/views/sharing/SharingRouteEditor.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVError.h"
#include "core/sharing/TunnelManager.h"
#include "core/sites/SiteManager.h"
#include "core/sites/SiteSharingPolicy.h"

namespace kiv {

namespace {

/// Every route's site must exist, run and be shareable; hostnames pass as typed, the tunnel
/// manager checks them.
std::vector<TunnelManager::RouteOrigin> resolvedRoutes(SiteManager &sites,
                                                       const std::vector<TunnelRoute> &routes)
{
    std::vector<TunnelManager::RouteOrigin> origins;
    for (const TunnelRoute &route : routes) {
        const auto found = std::find_if(sites.sites().begin(), sites.sites().end(),
                                        [&route](const Site &site) { return site.id == route.siteID; });
        if (found == sites.sites().end() || !sites.state(*found).isRunning()) {
            throw KIVError(QStringLiteral("Start every selected site before sharing its routes."));
        }
        if (const std::optional<QString> restriction = SiteSharingPolicy::restriction(*found)) {
            throw KIVError(*restriction);
        }
        origins.push_back({.site = *found, .hostname = route.hostname});
    }
    return origins;
}

/// Publishes the tunnel under the routes once their sites are all found running.
QCoro::Task<> publishRoutes(SiteManager *sites, TunnelManager *tunnels, NamedTunnel tunnel,
                            std::vector<TunnelRoute> routes, bool createDNS, CancellationToken cancel)
{
    std::vector<TunnelManager::RouteOrigin> origins = resolvedRoutes(*sites, routes);
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    QCoro::Task<std::vector<TunnelSession>> published = tunnels->publishNamed(
        std::move(tunnel), std::move(routes), std::move(origins), createDNS, std::move(cancel));
    co_await std::move(published);
}

/// The user has just accepted the dashboard's routing; the associated sites must all run.
QCoro::Task<> startConnector(SiteManager *sites, TunnelManager *tunnels, RemoteTunnel connector,
                             CancellationToken cancel)
{
    resolvedRoutes(*sites, connector.routes);
    co_await tunnels->startRemote(connector, sites->sites(), true, cancel);
}

/// Runs a synchronous call of the tunnel manager; a refusal goes to the window's banner.
bool reported(OperationRunner *runner, const std::function<void()> &call)
{
    try {
        call();
        return true;
    } catch (...) {
        runner->setError(errorReply(std::current_exception()).sentence);
        return false;
    }
}

} // namespace

SharingRoutesView::SharingRoutesView(SharingView::Context context, QWidget *parent)
    : QWidget(parent)
    , m_context(std::move(context))
{
    setObjectName(QStringLiteral("sharingRoutes"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Spacing::sectionStep);
    layout->addWidget(makeNamedCard());
    layout->addWidget(makeConnectorCard());
    connect(m_context.tunnels, &TunnelManager::changed, this, &SharingRoutesView::refresh);
    refresh();
}

QWidget *SharingRoutesView::makeNamedCard()
{
    auto *card = new KIVCard(QStringLiteral("Saved Domain Routes"), this);
    card->setObjectName(QStringLiteral("savedDomainRoutes"));
    card->addWidget(
        secondaryText(QStringLiteral("Share several sites through one named tunnel. Saved routes remain "
                                     "private until you start sharing."),
                      card, false));
    auto *row = new QHBoxLayout;
    auto *label = plainLabel(QStringLiteral("Tunnel"), card);
    row->addWidget(label);
    m_tunnelPicker = new QComboBox(card);
    m_tunnelPicker->setObjectName(QStringLiteral("routesTunnelPicker"));
    m_tunnelPicker->setAccessibleName(QStringLiteral("Tunnel"));
    label->setBuddy(m_tunnelPicker);
    connect(m_tunnelPicker, &QComboBox::activated, this,
            [this](int index) { chooseTunnel(m_tunnelPicker->itemData(index).toString()); });
    row->addWidget(m_tunnelPicker, 1);
    m_import = new QPushButton(QStringLiteral("Import Credentials…"), card);
    m_import->setObjectName(QStringLiteral("importCredentials"));
    m_import->setAccessibleName(QStringLiteral("Import Credentials"));
    connect(m_import, &QPushButton::clicked, this, &SharingRoutesView::importCredentials);
    row->addWidget(m_import);
    card->addLayout(row);

    m_selectedSection = new QWidget(card);
    auto *section = new QVBoxLayout(m_selectedSection);
    section->setContentsMargins(0, 0, 0, 0);
    m_routes = new SharingRouteEditor(*m_context.sites, m_selectedSection);
    m_routes->setObjectName(QStringLiteral("namedRoutes"));
    connect(m_routes, &SharingRouteEditor::routesChanged, this, &SharingRoutesView::refresh);
    section->addWidget(m_routes);
    m_createDNS = new QCheckBox(QStringLiteral("Create DNS records in my connected Cloudflare account"),
                                m_selectedSection);
    m_createDNS->setObjectName(QStringLiteral("createDNS"));
    section->addWidget(m_createDNS);
    section->addWidget(
        secondaryText(QStringLiteral("Existing DNS records are never overwritten. Leave this off when your "
                                     "public hostnames are already connected to this tunnel."),
                      m_selectedSection, true));
    auto *buttons = new QHBoxLayout;
    m_save = new QPushButton(QStringLiteral("Save Routes"), m_selectedSection);
    m_save->setObjectName(QStringLiteral("saveRoutes"));
    m_save->setAccessibleName(QStringLiteral("Save Routes"));
    connect(m_save, &QPushButton::clicked, this, &SharingRoutesView::saveRoutes);
    buttons->addWidget(m_save);
    buttons->addStretch();
    m_share = new QPushButton(Symbols::icon(QStringLiteral("square.and.arrow.up")),
                              QStringLiteral("Share Routes…"), m_selectedSection);
    m_share->setObjectName(QStringLiteral("shareRoutes"));
    m_share->setAccessibleName(QStringLiteral("Share Routes"));
    connect(m_share, &QPushButton::clicked, this, &SharingRoutesView::confirmNamed);
    buttons->addWidget(m_share);
    section->addLayout(buttons);
    card->addWidget(m_selectedSection);
    return card;
}

QWidget *SharingRoutesView::makeConnectorCard()
{
    auto *card = new KIVCard(QStringLiteral("Cloudflare Dashboard Tunnels"), this);
    card->setObjectName(QStringLiteral("dashboardTunnels"));
    card->addWidget(secondaryText(
        QStringLiteral("Use an existing connector token from Cloudflare. The dashboard controls "
                       "its public routes; KIV can store the token and manage the connector’s "
                       "lifetime."),
        card, false));
    auto *rows = new QWidget(card);
    m_connectorRows = new QVBoxLayout(rows);
    m_connectorRows->setContentsMargins(0, 0, 0, 0);
    card->addWidget(rows);
    m_addConnector =
        new QPushButton(Symbols::icon(QStringLiteral("plus")), QStringLiteral("Add Connector Token…"), card);
    m_addConnector->setObjectName(QStringLiteral("addConnectorToken"));
    m_addConnector->setAccessibleName(QStringLiteral("Add Connector Token"));
    connect(m_addConnector, &QPushButton::clicked, this, [this] {
        // A new sheet each time: it opens with empty fields and an empty route list.
        auto *sheet = new SharingConnectorSheet(m_context, this);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->open();
    });
    auto *addRow = new QHBoxLayout;
    addRow->addWidget(m_addConnector);
    addRow->addStretch();
    card->addLayout(addRow);
    return card;
}

std::optional<NamedTunnel> SharingRoutesView::selected() const
{
    for (const NamedTunnel &tunnel : m_context.tunnels->namedTunnels()) {
        if (tunnel.id == m_tunnelID) {
            return tunnel;
        }
    }
    return std::nullopt;
}

void SharingRoutesView::chooseTunnel(const QString &id)
{
    if (id == m_tunnelID) {
        return;
    }
    // Another tunnel drops the edits that were not saved.
    m_tunnelID = id;
    const std::optional<NamedTunnel> tunnel = selected();
    m_routes->setRoutes(tunnel ? tunnel->routes : std::vector<TunnelRoute>());
    refresh();
}

void SharingRoutesView::refresh()
{
    TunnelManager &tunnels = *m_context.tunnels;
    std::vector<PickerItem> items{{QStringLiteral("Choose a named tunnel"), QString()}};
    bool offered = false;
    for (const NamedTunnel &tunnel : tunnels.namedTunnels()) {
        items.push_back({tunnel.name, tunnel.id});
        offered = offered || tunnel.id == m_tunnelID;
    }
    updatePickerItems(m_tunnelPicker, items, offered ? m_tunnelID : QString());
    m_import->setEnabled(!m_busy);
    m_selectedSection->setVisible(selected().has_value());
    m_createDNS->setEnabled(tunnels.accountConnected());
    m_save->setEnabled(!m_busy);
    m_share->setEnabled(!m_busy && !m_routes->routes().empty() && tunnels.isInstalled());
    m_addConnector->setEnabled(!m_busy);
    refreshConnectors();
}

void SharingRoutesView::refreshConnectors()
{
    removeRows(m_connectorRows);
    const bool installed = m_context.tunnels->isInstalled();
    for (const RemoteTunnel &connector : m_context.tunnels->remoteTunnels()) {
        auto *row = new QWidget(this);
        row->setObjectName(QStringLiteral("connector-") + connector.id);
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(Spacing::lineStep);
        auto *name = plainLabel(connector.name, row);
        name->setObjectName(QStringLiteral("connectorName"));
        name->setFont(TextStyles::headline(name->font()));
        texts->addWidget(name);
        const qsizetype routes = connector.routes.size();
        // One wording for every count, the same as the command line's reply about a connector.
        auto *caption = secondaryText(
            QString::number(routes) + QStringLiteral(" associated routes · Dashboard managed"), row, true);
        caption->setObjectName(QStringLiteral("connectorRoutes"));
        texts->addWidget(caption);
        layout->addLayout(texts, 1);
        auto *remove = new QPushButton(QStringLiteral("Remove"), row);
        remove->setObjectName(QStringLiteral("removeConnector"));
        remove->setAccessibleName(QStringLiteral("Remove ") + connector.name);
        remove->setEnabled(!m_busy);
        connect(remove, &QPushButton::clicked, this, [this, connector] { confirmRemoval(connector); });
        layout->addWidget(remove);
        auto *start = new QPushButton(QStringLiteral("Start Connector…"), row);
        start->setObjectName(QStringLiteral("startConnector"));
        start->setAccessibleName(QStringLiteral("Start ") + connector.name);
        start->setEnabled(!m_busy && installed);
        connect(start, &QPushButton::clicked, this, [this, connector] { confirmRemote(connector); });
        layout->addWidget(start);
        m_connectorRows->addWidget(row);
    }
}

void SharingRoutesView::importCredentials()
{
    FileRequest request;
    request.kind = FileRequest::Kind::openFile;
    request.prompt = QStringLiteral("Import Tunnel");
    request.message =
        QStringLiteral("Choose the Cloudflare named tunnel’s JSON credentials file. KIV saves a private "
                       "copy.");
    request.filter = QStringLiteral("JSON files (*.json)");
    QPointer<SharingRoutesView> self(this);
    FileDialogs::choose(this, request, [self](std::optional<QString> path) {
        if (!self || !path) {
            return;
        }
        std::optional<NamedTunnel> imported;
        if (!reported(self->m_context.runner, [&] {
                imported = self->m_context.tunnels->importNamed(QFileInfo(*path).completeBaseName(), *path);
            })) {
            return;
        }
        self->m_tunnelID = imported->id;
        self->m_routes->setRoutes(imported->routes);
        self->m_context.runner->record(QStringLiteral("Imported named tunnel"), false);
        self->refresh();
    });
}

void SharingRoutesView::saveRoutes()
{
    if (reported(m_context.runner,
                 [this] { m_context.tunnels->saveRoutes(m_tunnelID, m_routes->routes()); })) {
        m_context.runner->record(QStringLiteral("Saved domain routes"), false);
    }
}

void SharingRoutesView::confirmNamed()
{
    Confirmation question;
    question.title = QStringLiteral("Share ") + QString::number(m_routes->routes().size()) +
                     QStringLiteral(" domain routes publicly?");
    question.text =
        QStringLiteral("Every listed hostname will publish its selected local site. Stop any route to "
                       "remove it; the other routes reconnect automatically.");
    question.confirm = QStringLiteral("Start Sharing");
    QPointer<SharingRoutesView> self(this);
    MessageBoxes::confirm(this, question, [self](bool confirmed) {
        if (self && confirmed) {
            self->m_context.runner->launch(self.data(), self->shareNamed());
        }
    });
}

QCoro::Task<> SharingRoutesView::shareNamed()
{
    const std::optional<NamedTunnel> tunnel = selected();
    if (!tunnel || m_busy) {
        co_return;
    }
    QPointer<SharingRoutesView> self(this);
    m_busy = true;
    refresh();
    RunStep operation = [tunnel = *tunnel, routes = m_routes->routes(), createDNS = m_createDNS->isChecked(),
                         sites = m_context.sites, tunnels = m_context.tunnels](CancellationToken cancel) {
        return publishRoutes(sites, tunnels, tunnel, routes, createDNS, cancel);
    };
    co_await m_context.runner->perform(QStringLiteral("Started sharing domain routes"), std::move(operation));
    if (self) {
        m_busy = false;
        refresh();
    }
}

void SharingRoutesView::confirmRemote(const RemoteTunnel &connector)
{
    Confirmation question;
    question.title = QStringLiteral("Start this dashboard-managed tunnel?");
    question.text =
        QStringLiteral("Cloudflare can publish every origin configured in this tunnel’s dashboard, "
                       "including origins outside the associated list. Review that configuration first. "
                       "Stopping any associated site stops the entire connector.");
    question.confirm = QStringLiteral("Use Dashboard Routes and Start");
    QPointer<SharingRoutesView> self(this);
    MessageBoxes::confirm(this, question, [self, connector](bool confirmed) {
        if (self && confirmed) {
            self->m_context.runner->launch(self.data(), self->shareRemote(connector));
        }
    });
}

QCoro::Task<> SharingRoutesView::shareRemote(RemoteTunnel connector)
{
    if (m_busy) {
        co_return;
    }
    QPointer<SharingRoutesView> self(this);
    m_busy = true;
    refresh();
    RunStep operation = [connector, sites = m_context.sites,
                         tunnels = m_context.tunnels](CancellationToken cancel) {
        return startConnector(sites, tunnels, connector, cancel);
    };
    co_await m_context.runner->perform(QStringLiteral("Started Cloudflare dashboard connector"),
                                       std::move(operation));
    if (self) {
        m_busy = false;
        refresh();
    }
}

void SharingRoutesView::confirmRemoval(const RemoteTunnel &connector)
{
    Confirmation question;
    question.title = QStringLiteral("Remove this saved connector token?");
    question.text =
        QStringLiteral("KIV removes its private token copy. Your Cloudflare tunnel and DNS records remain "
                       "in your account.");
    question.confirm = QStringLiteral("Remove Connector");
    question.destructive = true;
    QPointer<SharingRoutesView> self(this);
    const QString id = connector.id;
    MessageBoxes::confirm(this, question, [self, id](bool confirmed) {
        if (self && confirmed) {
            reported(self->m_context.runner, [&] { self->m_context.tunnels->removeRemote(id); });
        }
    });
}

} // namespace kiv
