// The frame of the sharing sheet: what it shows for the site's state, the link type, the
// preparation and confirmation of a share, and the choice restored when it opens.
#include "app/views/sites/SiteSharingView.h"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include "app/model/AppSiteSettings.h"
#include "app/model/OperationRunner.h"
#include "app/support/BusySheetLock.h"
#include "app/support/Divider.h"
#include "app/support/ErrorLine.h"
#include "app/support/KIVCard.h"
#include "app/support/MessageBoxes.h"
#include "app/support/PageHeading.h"
#include "app/support/RunLine.h"
#include "app/support/SecondaryText.h"
#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "app/views/sites/SiteActions.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/sharing/SiteSharingPlan.h"
#include "core/sharing/TunnelManager.h"
#include "core/sites/SiteManager.h"
#include "core/sites/SiteSharingPolicy.h"
#include "platform/defaults/UserDefaults.h"

namespace kiv {

namespace {} // namespace

SiteSharingView::SiteSharingView(SitesContext context, QUuid siteID, QWidget *parent)
    : QDialog(parent)
    , m_context(context)
    , m_siteID(std::move(siteID))
{
    m_lock = new BusySheetLock(this);
    build();
    connect(m_context.tunnels, &TunnelManager::changed, this, [this] {
        followAccount();
        refresh();
    });
    connect(m_context.sites, &SiteManager::changed, this, &SiteSharingView::refresh);
    connect(m_context.sites, &SiteManager::runningSitesChanged, this, &SiteSharingView::refresh);
    // A settings or certificate change keeps the site busy, which holds the share back.
    connect(m_context.siteSettings, &AppSiteSettings::changed, this, &SiteSharingView::refresh);
    refresh();
}

SiteSharingView::~SiteSharingView()
{
    if (m_operation) {
        m_operation->cancel();
    }
    m_domainLoad.cancel();
}

void SiteSharingView::build()
{
    // The heading names the site and says what sharing it does, both set as they change.
    const SheetFrame frame = frameSheet(this, {.objectName = QStringLiteral("siteSharingSheet"),
                                               .title = QStringLiteral("Share Site"),
                                               .width = Spacing::siteSharingSheetWidth,
                                               .inset = Spacing::siteSharingSheetInset,
                                               .subtitle = QString(),
                                               .symbol = QStringLiteral("network")});
    QVBoxLayout *layout = frame.column;
    m_heading = qobject_cast<PageHeading *>(frame.header);
    m_heading->setObjectName(QStringLiteral("sharingHeading"));

    m_missing = secondaryText(QStringLiteral("This site is no longer linked in KIV."), this);
    m_missing->setObjectName(QStringLiteral("sharingMissingSite"));
    layout->addWidget(m_missing);
    m_activeLink = makeActiveLink();
    layout->addWidget(m_activeLink);
    m_restriction = secondaryText({}, this);
    m_restriction->setObjectName(QStringLiteral("sharingRestriction"));
    layout->addWidget(m_restriction);
    m_choice = makeChoice();
    layout->addWidget(m_choice);

    m_progressLine = new RunLine(this);
    m_progressLine->setObjectName(QStringLiteral("sharingProgress"));
    m_progressLine->setCancellable(true);
    // The failure line below says a failed share beside the tunnel's own failures.
    m_progressLine->setShowsOutcome(false);
    connect(m_progressLine, &RunLine::cancelRequested, this, [this] {
        if (m_operation) {
            m_operation->cancel();
        }
    });
    layout->addWidget(m_progressLine);

    auto *failureStack = new QVBoxLayout;
    failureStack->setSpacing(Spacing::relatedStep);
    m_failure = new ErrorLine(this);
    m_failure->setObjectName(QStringLiteral("sharingFailure"));
    failureStack->addWidget(m_failure);
    m_openLog = new QPushButton(Symbols::icon(QStringLiteral("doc.text")),
                                QStringLiteral("Open Connection Log"), this);
    m_openLog->setObjectName(QStringLiteral("openConnectionLog"));
    m_openLog->setAccessibleName(QStringLiteral("Open Connection Log"));
    connect(m_openLog, &QPushButton::clicked, this, [this] {
        const std::vector<TunnelSession> all = sessions();
        if (!all.empty()) {
            SiteActions::openWithDesktop(m_context.viewState, QUrl::fromLocalFile(all.front().logPath));
        }
    });
    failureStack->addWidget(m_openLog, 0, Qt::AlignLeft);
    layout->addLayout(failureStack);

    auto *divider = new Divider(this);
    layout->addWidget(divider);
    layout->addWidget(makeFooter());
}

QWidget *SiteSharingView::makeChoice()
{
    auto *choice = new QWidget(this);
    auto *stack = new QVBoxLayout(choice);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(Spacing::stackSpacing);

    // A segmented picker: two exclusive buttons that read as one control.
    auto *segments = new QHBoxLayout;
    segments->setSpacing(0);
    auto *group = new QButtonGroup(choice);
    const auto segment = [&](const QString &name, const QString &text) {
        auto *button = new QPushButton(text, choice);
        button->setObjectName(name);
        button->setAccessibleName(QStringLiteral("Link type: ") + text);
        button->setCheckable(true);
        group->addButton(button);
        segments->addWidget(button);
        return button;
    };
    m_quickLink = segment(QStringLiteral("linkTypeQuick"), QStringLiteral("Quick Link"));
    m_yourDomain = segment(QStringLiteral("linkTypeDomain"), QStringLiteral("Your Domain"));
    m_quickLink->setChecked(true);
    connect(m_quickLink, &QPushButton::toggled, this, [this](bool on) {
        if (on && m_useDomain) {
            m_useDomain = false;
            refresh();
        }
    });
    connect(m_yourDomain, &QPushButton::toggled, this, [this](bool on) {
        if (on && !m_useDomain) {
            m_useDomain = true;
            refresh();
        }
    });
    stack->addLayout(segments);

    m_installRow = new QWidget(choice);
    auto *install = new QHBoxLayout(m_installRow);
    install->setContentsMargins(0, 0, 0, 0);
    install->setSpacing(Spacing::stackSpacing);
    install->addWidget(
        secondaryText(QStringLiteral("Install Cloudflare Tunnel to share this site."), m_installRow), 1);
    m_install = new QPushButton(QStringLiteral("Install"), m_installRow);
    m_install->setObjectName(QStringLiteral("installTunnelClient"));
    m_install->setAccessibleName(QStringLiteral("Install Cloudflare Tunnel"));
    connect(m_install, &QPushButton::clicked, this, &SiteSharingView::install);
    install->addWidget(m_install);
    stack->addWidget(m_installRow);

    m_domainOptions = makeDomainOptions();
    stack->addWidget(m_domainOptions);

    m_quickTexts = new QWidget(choice);
    auto *quick = new QVBoxLayout(m_quickTexts);
    quick->setContentsMargins(0, 0, 0, 0);
    quick->addWidget(
        secondaryText(QStringLiteral("Get a temporary public link. No account is needed, and the "
                                     "address changes each time you share."),
                      m_quickTexts));
    quick->addWidget(
        secondaryText(QStringLiteral("Quick Links do not support server-sent events."), m_quickTexts, true));
    stack->addWidget(m_quickTexts);

    m_startNote = secondaryText(QStringLiteral("KIV will start this site when you share it."), choice, true);
    m_startNote->setObjectName(QStringLiteral("sharingStartNote"));
    stack->addWidget(m_startNote);
    return choice;
}

QWidget *SiteSharingView::makeFooter()
{
    auto *footer = new QWidget(this);
    auto *row = new QHBoxLayout(footer);
    row->setContentsMargins(0, 0, 0, 0);
    m_footerNote = secondaryText({}, footer, true);
    m_footerNote->setObjectName(QStringLiteral("sharingFooterNote"));
    row->addWidget(m_footerNote, 1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), footer);
    m_cancel->setObjectName(QStringLiteral("sharingCancel"));
    m_cancel->setAccessibleName(QStringLiteral("Cancel"));
    m_close = new QPushButton(QStringLiteral("Close"), footer);
    m_close->setObjectName(QStringLiteral("sharingClose"));
    m_close->setAccessibleName(QStringLiteral("Close"));
    m_share = new QPushButton(Symbols::icon(QStringLiteral("square.and.arrow.up")),
                              QStringLiteral("Share Site…"), footer);
    m_share->setObjectName(QStringLiteral("shareSite"));
    m_share->setAccessibleName(QStringLiteral("Share Site"));
    m_share->setDefault(true);
    connect(m_cancel, &QPushButton::clicked, this, &SiteSharingView::reject);
    connect(m_close, &QPushButton::clicked, this, &SiteSharingView::reject);
    m_lock->addControls({m_cancel, m_close});
    connect(m_share, &QPushButton::clicked, this, &SiteSharingView::prepareRequest);
    row->addWidget(m_cancel);
    row->addWidget(m_close);
    row->addWidget(m_share);
    return footer;
}

void SiteSharingView::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!m_restored) {
        m_restored = true;
        restoreSelection();
        followAccount();
        refresh();
    }
}

std::optional<Site> SiteSharingView::site() const
{
    for (const Site &stored : m_context.sites->sites()) {
        if (stored.id == m_siteID) {
            return stored;
        }
    }
    return std::nullopt;
}

std::vector<TunnelSession> SiteSharingView::sessions() const
{
    std::vector<TunnelSession> found;
    for (const TunnelSession &session : m_context.tunnels->tunnels()) {
        if (session.siteID == m_siteID) {
            found.push_back(session);
        }
    }
    return found;
}

std::optional<TunnelSession> SiteSharingView::active() const
{
    for (const TunnelSession &session : sessions()) {
        if (session.state.isActive()) {
            return session;
        }
    }
    return std::nullopt;
}

bool SiteSharingView::hasAuthorizedDomain() const
{
    for (const CloudflareDomain &domain : m_context.tunnels->authorizedDomains()) {
        if (domain.name == m_selectedDomain) {
            return true;
        }
    }
    return false;
}

QString SiteSharingView::addressInput() const
{
    if (m_savedHostname && SiteSharingPlan::subdomain(*m_savedHostname, m_selectedDomain) == m_subdomain) {
        return *m_savedHostname;
    }
    return m_subdomain;
}

std::optional<QString> SiteSharingView::failure() const
{
    if (m_error) {
        return m_error;
    }
    if (m_progress) {
        return std::nullopt;
    }
    const std::vector<TunnelSession> all = sessions();
    if (all.empty() || all.front().id == m_ignoredErrorSession) {
        return std::nullopt;
    }
    return all.front().state.error();
}

bool SiteSharingView::canShare(const Site &site) const
{
    TunnelManager &tunnels = *m_context.tunnels;
    if (m_progress || !tunnels.isInstalled() || m_context.siteSettings->busySites().contains(m_siteID) ||
        m_context.sites->state(site).phase() == SiteState::Phase::starting) {
        return false;
    }
    if (!m_useDomain) {
        return true;
    }
    if (!tunnels.accountConnected() || !hasAuthorizedDomain()) {
        return false;
    }
    try {
        SiteSharingPlan::hostname(addressInput(), m_selectedDomain);
        return true;
    } catch (const KIVError &) {
        return false;
    }
}

void SiteSharingView::refresh()
{
    const std::optional<Site> shown = site();
    const std::optional<TunnelSession> link = active();
    const std::optional<QString> restriction = shown ? SiteSharingPolicy::restriction(*shown) : std::nullopt;

    m_heading->setTitle(QStringLiteral("Share ") + (shown ? shown->name : QStringLiteral("Site")));
    if (restriction) {
        m_heading->setSubtitle(QStringLiteral("Database administration on this computer."));
    } else if (link) {
        m_heading->setSubtitle(QStringLiteral("Sharing stays active when you close this window."));
    } else {
        m_heading->setSubtitle(QStringLiteral("A public link to this local site."));
    }

    m_missing->setVisible(!shown);
    m_activeLink->setVisible(shown && link);
    m_restriction->setVisible(shown && !link && restriction);
    m_restriction->setText(restriction.value_or(QString()));
    m_choice->setVisible(shown && !link && !restriction);
    if (shown && link) {
        refreshActiveLink(*link);
    }
    if (shown && !link && !restriction) {
        refreshChoice(*shown);
    }

    m_progressLine->setWaitingText(m_progress.value_or(QString()));
    const std::optional<QString> failed = failure();
    m_failure->setMessage(failed);
    const std::vector<TunnelSession> all = sessions();
    m_openLog->setVisible(failed && !all.empty() && QFileInfo(all.front().logPath).isFile());

    m_footerNote->setText(shown && restriction ? QStringLiteral("Local only")
                                               : QStringLiteral("Public while sharing is active."));
    m_cancel->setVisible(!link);
    m_close->setVisible(bool(link));
    m_lock->setHeld(m_progress.has_value());
    m_share->setVisible(!link && shown && !restriction);
    m_share->setEnabled(shown && canShare(*shown));
    // The sheet's height follows what it shows now, its wrapped notes measured at the sheet's
    // own width (adjustSize alone measures them at the layout's natural width, which leaves gaps).
    if (isVisible()) {
        adjustSize();
        if (layout()->hasHeightForWidth()) {
            resize(width(), layout()->totalHeightForWidth(width()));
        }
    }
}

void SiteSharingView::refreshChoice(const Site &site)
{
    const bool installed = m_context.tunnels->isInstalled();
    m_quickLink->setChecked(!m_useDomain);
    m_yourDomain->setChecked(m_useDomain);
    m_quickLink->setEnabled(!m_progress);
    m_yourDomain->setEnabled(!m_progress);
    m_installRow->setVisible(!installed);
    m_install->setEnabled(!m_progress);
    m_domainOptions->setVisible(installed && m_useDomain);
    m_quickTexts->setVisible(installed && !m_useDomain);
    if (installed && m_useDomain) {
        refreshDomainOptions(site);
    }
    m_startNote->setVisible(!m_context.sites->state(site).isRunning());
}

void SiteSharingView::restoreSelection()
{
    TunnelManager &tunnels = *m_context.tunnels;
    m_useDomain = tunnels.accountConnected();
    if (const std::optional<Site> shown = site()) {
        m_subdomain = SiteSharingPlan::suggestedSubdomain(*shown);
    }
    const std::vector<NamedTunnel> &named = tunnels.namedTunnels();
    for (auto tunnel = named.rbegin(); tunnel != named.rend(); ++tunnel) {
        for (auto route = tunnel->routes.rbegin(); route != tunnel->routes.rend(); ++route) {
            if (route->siteID == m_siteID) {
                m_tunnelID = tunnel->id;
                m_restoredHostname = route->hostname;
                m_savedHostname = route->hostname;
                m_useDomain = true;
                selectDomain();
                return;
            }
        }
    }
    if (named.size() == 1) {
        m_tunnelID = named.front().id;
    }
    selectDomain();
}

void SiteSharingView::followAccount()
{
    if (!m_restored) {
        return;
    }
    const bool connected = m_context.tunnels->accountConnected();
    if (m_followedAccount == connected) {
        return;
    }
    m_followedAccount = connected;
    // A change of the account restarts the lookup: the older one's domains are no longer the choice.
    m_domainLoad.cancel();
    m_domainLoad = CancellationToken();
    const std::optional<Site> shown = site();
    if ((shown && SiteSharingPolicy::restriction(*shown)) || !connected) {
        return;
    }
    m_context.runner->launch(this, loadDomains(m_domainLoad));
}

QCoro::Task<> SiteSharingView::loadDomains(CancellationToken cancel)
{
    QPointer<SiteSharingView> self(this);
    try {
        co_await m_context.tunnels->refreshAuthorizedDomains(cancel);
    } catch (...) {
        // The manager publishes the lookup's failure; the domain options show it.
        co_return;
    }
    if (!self || cancel.isCancelled()) {
        co_return;
    }
    selectDomain();
    refresh();
}

void SiteSharingView::prepareRequest()
{
    const std::optional<Site> shown = site();
    if (!shown || m_progress) {
        return;
    }
    try {
        if (const std::optional<QString> restriction = SiteSharingPolicy::restriction(*shown)) {
            throw KIVError(*restriction);
        }
        if (m_useDomain && !hasAuthorizedDomain()) {
            throw KIVError(QStringLiteral("Load your connected Cloudflare domain before sharing."));
        }
        std::optional<QString> hostname;
        if (m_useDomain) {
            hostname = SiteSharingPlan::hostname(addressInput(), m_selectedDomain);
            SiteSharingRun::checkHostnameOwnership(*m_context.tunnels, *hostname, m_siteID);
            const NamedTunnel *selected = nullptr;
            for (const NamedTunnel &tunnel : m_context.tunnels->namedTunnels()) {
                if (tunnel.id == m_tunnelID) {
                    selected = &tunnel;
                    break;
                }
            }
            if (!m_tunnelID.isEmpty() && !selected) {
                throw KIVError(
                    QStringLiteral("This saved tunnel is no longer available. Choose another tunnel."));
            }
            if (selected) {
                SiteSharingPlan::adding(m_siteID, *hostname, selected->routes);
            }
            if (const std::optional<QString> part = SiteSharingPlan::subdomain(*hostname, m_selectedDomain)) {
                m_subdomain = *part;
            }
            m_context.defaults->setValue(lastDomainKey, m_selectedDomain);
        }
        m_error.reset();
        m_request = Request{.site = *shown, .hostname = hostname, .tunnelID = m_tunnelID};
    } catch (const KIVError &error) {
        m_error = error.message();
        refresh();
        return;
    }
    refresh();
    confirm();
}

void SiteSharingView::confirm()
{
    const Request request = *m_request;
    Confirmation question;
    question.title = QStringLiteral("Share ") + request.site.name + QStringLiteral(" publicly?");
    if (request.hostname) {
        question.text =
            QStringLiteral("KIV will connect ") + *request.hostname +
            QStringLiteral(" in your Cloudflare account and publish only this site. Anyone with the "
                           "address can reach it until you stop sharing. The local site starts if "
                           "needed; stopping sharing retains its tunnel and DNS record.");
        question.confirm = QStringLiteral("Connect Domain and Share");
    } else {
        question.text =
            QStringLiteral("Anyone with the link can reach this site until you stop sharing. KIV starts "
                           "the local site if needed.");
        question.confirm = QStringLiteral("Create Public Link");
    }
    QPointer<SiteSharingView> self(this);
    MessageBoxes::confirm(this, question, [self, request](bool confirmed) {
        if (self && confirmed) {
            self->share(request);
        }
    });
}

} // namespace kiv
