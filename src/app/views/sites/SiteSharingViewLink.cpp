// The sharing sheet's link: the own-domain options it is addressed by, the share that makes it (a
// run of the core's that the sheet shows), the panel that shows it while active, and the one runner
// of the sheet's operations.
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/TextLabels.h"
#include "app/views/sites/SiteSharingView.h"

#include <memory>

#include <QBoxLayout>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

#include "app/model/AppSiteStart.h"
#include "app/model/OperationRunner.h"
#include "app/support/BusyLine.h"
#include "app/support/CopyButton.h"
#include "app/support/KIVCard.h"
#include "app/support/PickerItems.h"
#include "app/support/RunLine.h"
#include "app/support/StatusBadge.h"
#include "app/support/Symbols.h"
#include "app/support/TextStyles.h"
#include "app/views/sites/SiteActions.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVError.h"
#include "core/sharing/SiteSharingPlan.h"
#include "core/sharing/TunnelManager.h"
#include "platform/defaults/UserDefaults.h"

namespace kiv {

namespace {

QLabel *note(const QString &text, QWidget *parent)
{
    QLabel *label = secondaryText(text, parent, true);
    // A wrapped label's own minimum is its text at its narrowest, two lines or more: with one
    // line as its minimum, the layout gives it the height its text takes at the sheet's width.
    label->setMinimumHeight(label->fontMetrics().height());
    return label;
}

/// Room for a short subdomain beside the domain picker.
constexpr int subdomainFieldNarrowest = 100;

} // namespace

QWidget *SiteSharingView::makeDomainOptions()
{
    auto *options = new QWidget(this);
    auto *stack = new QVBoxLayout(options);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(Spacing::rowStep);

    m_connectRow = new QWidget(options);
    auto *connectRow = new QHBoxLayout(m_connectRow);
    connectRow->setContentsMargins(0, 0, 0, 0);
    connectRow->setSpacing(Spacing::stackSpacing);
    auto *prompt = new QVBoxLayout;
    prompt->setSpacing(Spacing::tightStep);
    auto *heading = plainLabel(QStringLiteral("Connect your Cloudflare account"), m_connectRow);
    QFont medium = heading->font();
    medium.setWeight(QFont::Medium);
    heading->setFont(medium);
    prompt->addWidget(heading);
    prompt->addWidget(
        note(QStringLiteral("Choose the domain you want to use in your browser."), m_connectRow));
    connectRow->addLayout(prompt, 1);
    m_connect = new QPushButton(QStringLiteral("Connect…"), m_connectRow);
    m_connect->setObjectName(QStringLiteral("connectAccount"));
    m_connect->setAccessibleName(QStringLiteral("Connect Cloudflare account"));
    connect(m_connect, &QPushButton::clicked, this, [this] {
        begin(QStringLiteral("Complete Cloudflare authorization in your browser…"),
              [this](CancellationToken cancel) { return connectAccount(cancel); });
    });
    connectRow->addWidget(m_connect);
    stack->addWidget(m_connectRow);

    m_connected = new QWidget(options);
    auto *connected = new QVBoxLayout(m_connected);
    connected->setContentsMargins(0, 0, 0, 0);
    connected->setSpacing(Spacing::rowStep);

    m_subdomainRow = new QWidget(m_connected);
    auto *address = new QVBoxLayout(m_subdomainRow);
    address->setContentsMargins(0, 0, 0, 0);
    auto *fieldRow = new QHBoxLayout;
    fieldRow->setSpacing(Spacing::snugStep);
    m_subdomainField = new QLineEdit(m_subdomainRow);
    m_subdomainField->setObjectName(QStringLiteral("subdomain"));
    m_subdomainField->setPlaceholderText(QStringLiteral("Subdomain"));
    m_subdomainField->setAccessibleName(QStringLiteral("Subdomain"));
    m_subdomainField->setMinimumWidth(subdomainFieldNarrowest);
    connect(m_subdomainField, &QLineEdit::textEdited, this, &SiteSharingView::subdomainEdited);
    fieldRow->addWidget(m_subdomainField, 1);
    m_domainSuffix = secondaryLine(QString(), m_subdomainRow, false);
    m_domainSuffix->setObjectName(QStringLiteral("domainSuffix"));
    fieldRow->addWidget(m_domainSuffix);
    m_domainPicker = new QComboBox(m_subdomainRow);
    m_domainPicker->setObjectName(QStringLiteral("domainPicker"));
    m_domainPicker->setAccessibleName(QStringLiteral("Domain"));
    connect(m_domainPicker, &QComboBox::activated, this, [this](int index) {
        m_selectedDomain = m_domainPicker->itemData(index).toString();
        refresh();
    });
    fieldRow->addWidget(m_domainPicker);
    address->addLayout(fieldRow);
    m_addressHint = plainLabel(m_subdomainRow);
    m_addressHint->setObjectName(QStringLiteral("addressHint"));
    m_addressHint->setFont(TextStyles::caption(m_addressHint->font()));
    m_addressHint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    address->addWidget(m_addressHint);
    connected->addWidget(m_subdomainRow);

    m_lookupRow = new QWidget(m_connected);
    auto *lookup = new QHBoxLayout(m_lookupRow);
    lookup->setContentsMargins(0, 0, 0, 0);
    lookup->setSpacing(Spacing::rowStep);
    m_lookupBusy = new BusyLine(m_lookupRow);
    lookup->addWidget(m_lookupBusy, 1);
    m_lookupError = secondaryText(QString(), m_lookupRow);
    m_lookupError->setObjectName(QStringLiteral("domainLookupError"));
    lookup->addWidget(m_lookupError, 1);
    m_retry = new QPushButton(QStringLiteral("Try Again"), m_lookupRow);
    m_retry->setObjectName(QStringLiteral("retryDomains"));
    m_retry->setAccessibleName(QStringLiteral("Try Again"));
    connect(m_retry, &QPushButton::clicked, this, [this] {
        m_domainLoad.cancel();
        m_domainLoad = CancellationToken();
        m_context.runner->launch(this, loadDomains(m_domainLoad));
    });
    lookup->addWidget(m_retry);
    connected->addWidget(m_lookupRow);

    auto *tunnelRow = new QHBoxLayout;
    tunnelRow->addWidget(plainLabel(QStringLiteral("Tunnel"), m_connected));
    m_tunnelPicker = new QComboBox(m_connected);
    m_tunnelPicker->setObjectName(QStringLiteral("tunnelPicker"));
    m_tunnelPicker->setAccessibleName(QStringLiteral("Tunnel"));
    connect(m_tunnelPicker, &QComboBox::activated, this, [this](int index) {
        m_tunnelID = m_tunnelPicker->itemData(index).toString();
        refresh();
    });
    tunnelRow->addWidget(m_tunnelPicker, 1);
    connected->addLayout(tunnelRow);
    m_createNote = note({}, m_connected);
    m_createNote->setObjectName(QStringLiteral("createTunnelNote"));
    connected->addWidget(m_createNote);
    connected->addWidget(note(QStringLiteral("Existing DNS records are never overwritten."), m_connected));
    stack->addWidget(m_connected);
    return options;
}

void SiteSharingView::refreshDomainOptions(const Site &site)
{
    TunnelManager &tunnels = *m_context.tunnels;
    const bool connected = tunnels.accountConnected();
    m_connectRow->setVisible(!connected);
    m_connected->setVisible(connected);
    m_connect->setText(tunnels.isAuthenticating() ? QStringLiteral("Connecting…")
                                                  : QStringLiteral("Connect…"));
    m_connect->setEnabled(!m_progress && !tunnels.isAuthenticating());
    if (!connected) {
        return;
    }
    const bool authorized = hasAuthorizedDomain();
    const std::vector<CloudflareDomain> &domains = tunnels.authorizedDomains();
    m_subdomainRow->setVisible(authorized);
    m_subdomainRow->setEnabled(!m_progress);
    if (m_subdomainField->text() != m_subdomain) {
        m_subdomainField->setText(m_subdomain);
    }
    m_domainSuffix->setVisible(domains.size() == 1);
    m_domainSuffix->setText(QStringLiteral(".") + m_selectedDomain);
    m_domainSuffix->setAccessibleName(QStringLiteral("Domain: ") + m_selectedDomain);
    m_domainPicker->setVisible(domains.size() > 1);
    std::vector<PickerItem> domainItems;
    for (const CloudflareDomain &domain : domains) {
        domainItems.push_back({.text = QStringLiteral(".") + domain.name, .data = domain.name});
    }
    updatePickerItems(m_domainPicker, domainItems, m_selectedDomain);
    try {
        m_addressHint->setText(QStringLiteral("https://") +
                               SiteSharingPlan::hostname(addressInput(), m_selectedDomain));
        TextStyles::makeWarning(m_addressHint, false);
    } catch (const KIVError &) {
        m_addressHint->setText(QStringLiteral("Enter a subdomain using letters, numbers, and hyphens."));
        TextStyles::makeWarning(m_addressHint, !m_subdomain.isEmpty());
    }

    m_lookupRow->setVisible(!authorized);
    const bool loading = tunnels.isLoadingDomains();
    m_lookupBusy->setText(loading ? QStringLiteral("Finding your Cloudflare domain…") : QString());
    m_lookupError->setVisible(!loading);
    m_lookupError->setText(tunnels.domainDiscoveryError().value_or(
        QStringLiteral("Your connected domain could not be loaded.")));
    m_retry->setVisible(!loading);

    std::vector<PickerItem> tunnelItems;
    for (const NamedTunnel &tunnel : tunnels.namedTunnels()) {
        tunnelItems.push_back({.text = tunnel.name, .data = tunnel.id});
    }
    tunnelItems.push_back({.text = QStringLiteral("Create a new tunnel"), .data = QString()});
    updatePickerItems(m_tunnelPicker, tunnelItems, m_tunnelID);
    m_tunnelPicker->setEnabled(!m_progress);
    m_createNote->setVisible(m_tunnelID.isEmpty());
    m_createNote->setText(QStringLiteral("KIV will create ") + SiteSharingPlan::suggestedTunnelName(site) +
                          QStringLiteral("."));
}

void SiteSharingView::subdomainEdited(const QString &text)
{
    m_subdomain = text;
    if (m_savedHostname && SiteSharingPlan::subdomain(*m_savedHostname, m_selectedDomain) == text) {
        refresh();
        return;
    }
    // A whole hostname on the selected domain keeps only its label in the field, while the whole
    // name is what is planned.
    const std::optional<QString> part = SiteSharingPlan::subdomain(text, m_selectedDomain);
    if (part && !part->isEmpty()) {
        m_savedHostname = text;
        m_subdomain = *part;
    }
    refresh();
}

void SiteSharingView::selectDomain()
{
    const std::vector<CloudflareDomain> &domains = m_context.tunnels->authorizedDomains();
    if (m_restoredHostname) {
        for (const CloudflareDomain &domain : domains) {
            if (const std::optional<QString> part =
                    SiteSharingPlan::subdomain(*m_restoredHostname, domain.name)) {
                m_selectedDomain = domain.name;
                m_subdomain = *part;
                m_restoredHostname.reset();
                return;
            }
        }
    }
    for (const CloudflareDomain &domain : domains) {
        if (domain.name == m_selectedDomain) {
            return;
        }
    }
    const QString last = m_context.defaults->value(lastDomainKey).value_or(QVariant()).toString();
    m_selectedDomain.clear();
    for (const CloudflareDomain &domain : domains) {
        if (domain.name == last) {
            m_selectedDomain = domain.name;
            return;
        }
    }
    if (!domains.empty()) {
        m_selectedDomain = domains.front().name;
    }
}

void SiteSharingView::begin(const QString &text, RunStep work)
{
    if (m_progress) {
        return; // one operation at a time
    }
    m_progress = text;
    m_progressLine->clear();
    m_error.reset();
    const std::vector<TunnelSession> all = sessions();
    m_ignoredErrorSession = all.empty() ? std::nullopt : std::optional<QUuid>(all.front().id);
    m_operation = CancellationToken();
    refresh();
    m_context.runner->launch(this, run(std::move(work), *m_operation));
}

QCoro::Task<> SiteSharingView::run(RunStep work, CancellationToken cancel)
{
    QPointer<SiteSharingView> self(this);
    QPointer<OperationRunner> runner(m_context.runner);
    std::exception_ptr failure;
    try {
        co_await m_context.runner->runOperation(std::move(work), cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!runner) {
        co_return;
    }
    std::optional<QString> message;
    if (failure) {
        const ErrorReply reply = errorReply(failure);
        if (reply.kind != ErrorKind::cancelled && !runner->isShuttingDown()) {
            message = reply.sentence;
            runner->record(QStringLiteral("Sharing: ") + reply.sentence, true);
        }
    }
    if (!self) {
        co_return;
    }
    if (message) {
        m_error = message;
    }
    m_progress.reset();
    m_operation.reset();
    refresh();
}

void SiteSharingView::share(const Request &request)
{
    begin(QStringLiteral("Preparing ") + request.site.name + QStringLiteral("…"),
          [this, request](CancellationToken cancel) { return shareWork(request, cancel); });
}

QCoro::Task<> SiteSharingView::shareWork(Request request, CancellationToken cancel)
{
    QPointer<OperationRunner> runner(m_context.runner);
    const auto run = std::make_shared<SiteSharingRun>(
        SiteSharingRun::Context{
            .sites = m_context.sites,
            .tunnels = m_context.tunnels,
            // Asked before the run's first await, while the site start that the model owns lives.
            .start =
                [start = m_context.siteStart](Site site, CancellationToken startCancel) {
                    return start->startSiteProcess(std::move(site), false, std::move(startCancel));
                },
        },
        std::move(request));
    m_progressLine->follow(run);
    connect(run.get(), &SiteSharingRun::tunnelSettled, this,
            [this, shown = run.get()] { m_tunnelID = shown->tunnelID(); });
    co_await runCancelledWith(run, std::move(cancel));
    run->throwIfEndedEarly();
    if (runner) {
        runner->record(QStringLiteral("Started Cloudflare connector for ") + run->request().site.name, false);
    }
}

void SiteSharingView::install()
{
    begin(QStringLiteral("Installing Cloudflare Tunnel…"),
          [this](CancellationToken) { return installWork(); });
}

QCoro::Task<> SiteSharingView::installWork()
{
    // This build carries no pinned download of the tunnel client and no system package provides
    // it: the program the user placed in KIV's own bin folder is what is found.
    if (!m_context.tunnels->isInstalled()) {
        throw KIVError(
            QStringLiteral("This build of KIV cannot download Cloudflare Tunnel. Place the cloudflared "
                           "program in %1, then try again.")
                .arg(m_context.tunnels->root().bin()));
    }
    m_context.runner->record(QStringLiteral("Installed Cloudflare Tunnel"), false);
    co_return;
}

QCoro::Task<> SiteSharingView::connectAccount(CancellationToken cancel)
{
    QPointer<OperationRunner> runner(m_context.runner);
    co_await m_context.tunnels->login(cancel);
    if (runner) {
        runner->record(QStringLiteral("Connected Cloudflare account"), false);
    }
}

KIVCard *SiteSharingView::makeActiveLink()
{
    auto *card = new KIVCard({}, this);
    card->setObjectName(QStringLiteral("activeLink"));
    auto *status = new QHBoxLayout;
    status->setSpacing(Spacing::rowStep);
    m_connecting = new BusyLine(card);
    status->addWidget(m_connecting);
    m_linkState = new StatusBadge({}, false, card);
    m_linkState->setObjectName(QStringLiteral("linkState"));
    status->addWidget(m_linkState);
    status->addStretch();
    auto *stop =
        new QPushButton(Symbols::icon(QStringLiteral("stop.circle")), QStringLiteral("Stop Sharing"), card);
    stop->setObjectName(QStringLiteral("stopSharing"));
    stop->setAccessibleName(QStringLiteral("Stop Sharing"));
    connect(stop, &QPushButton::clicked, this, &SiteSharingView::stopSharing);
    status->addWidget(stop);
    card->addLayout(status);

    m_linkRow = new QWidget(card);
    auto *link = new QHBoxLayout(m_linkRow);
    link->setContentsMargins(0, 0, 0, 0);
    link->setSpacing(Spacing::rowStep);
    m_linkAddress = plainLabel(m_linkRow);
    m_linkAddress->setObjectName(QStringLiteral("publicAddress"));
    m_linkAddress->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_linkAddress->setWordWrap(true);
    link->addWidget(m_linkAddress, 1);
    m_copyLink = new CopyButton({}, m_linkRow);
    m_copyLink->setObjectName(QStringLiteral("copyPublicAddress"));
    link->addWidget(m_copyLink);
    m_openLink = new QToolButton(m_linkRow);
    m_openLink->setObjectName(QStringLiteral("openPublicLink"));
    m_openLink->setIcon(Symbols::icon(QStringLiteral("arrow.up.right")));
    m_openLink->setToolTip(QStringLiteral("Open public link"));
    m_openLink->setAccessibleName(QStringLiteral("Open Link"));
    connect(m_openLink, &QToolButton::clicked, this,
            [this] { SiteActions::openWithDesktop(m_context.viewState, QUrl(m_copyLink->value())); });
    link->addWidget(m_openLink);
    card->addWidget(m_linkRow);
    m_linkPending = note(QStringLiteral("The public address appears after the connector is ready."), card);
    card->addWidget(m_linkPending);
    m_remoteNote =
        note(QStringLiteral("Stopping this dashboard connector also stops its other public routes."), card);
    card->addWidget(m_remoteNote);
    return card;
}

void SiteSharingView::refreshActiveLink(const TunnelSession &session)
{
    m_shownSession = session.id;
    const bool running = session.state.isRunning();
    m_connecting->setText(running ? QString() : QStringLiteral(" "));
    m_linkState->setLabel(running ? QStringLiteral("Public link is ready")
                                  : QStringLiteral("Connecting to Cloudflare…"));
    m_linkState->setActive(running);
    const bool hasAddress = running && session.publicURL;
    m_linkRow->setVisible(hasAddress);
    m_linkPending->setVisible(!hasAddress);
    if (hasAddress) {
        const QString address = session.publicURL->toString();
        m_linkAddress->setText(address);
        m_copyLink->setValue(address);
    }
    m_remoteNote->setVisible(session.kind == TunnelKind::remote);
}

void SiteSharingView::stopSharing()
{
    const std::optional<TunnelSession> session = active();
    if (m_operation) {
        m_operation->cancel();
    }
    m_context.tunnels->stopSite(m_siteID);
    if (session) {
        m_context.runner->record(QStringLiteral("Stopped sharing ") + session->siteName, false);
    }
}

} // namespace kiv
