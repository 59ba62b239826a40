#include "app/views/sharing/SharingView.h"

#include <set>

#include <QBoxLayout>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "app/model/AppViewState.h"
#include "app/model/OperationRunner.h"
#include "app/support/CopyButton.h"
#include "app/support/DisclosureButton.h"
#include "app/support/Divider.h"
#include "app/support/EmptyPanel.h"
#include "app/support/ErrorLine.h"
#include "app/support/KIVCard.h"
#include "app/support/LayoutRows.h"
#include "app/support/PageHeading.h"
#include "app/support/PickerItems.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/StatusBadge.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/sharing/SharingRoutesView.h"
#include "core/sharing/TunnelManager.h"
#include "core/sites/SiteManager.h"
#include "core/sites/SiteSharingPolicy.h"

namespace kiv {

SharingView::SharingView(Context context, QWidget *parent)
    : ScrollingPage({.spacing = Spacing::sectionStep}, parent)
    , m_context(std::move(context))
{
    setObjectName(QStringLiteral("sharingPage"));
    QWidget *content = this->content();
    QVBoxLayout *layout = column();
    layout->addWidget(new PageHeading(QStringLiteral("Sharing"),
                                      QStringLiteral("Public links for your local sites."),
                                      QStringLiteral("network"), content));
    layout->addWidget(makeSiteCard());

    m_links = new KIVCard(QStringLiteral("Links"), content);
    m_links->setObjectName(QStringLiteral("sharingLinks"));
    auto *rows = new QWidget(m_links);
    m_linkRows = new QVBoxLayout(rows);
    m_linkRows->setContentsMargins(0, 0, 0, 0);
    m_links->addWidget(rows);
    layout->addWidget(m_links);
    m_noLinks = new EmptyPanel(
        QStringLiteral("link"), QStringLiteral("No public links"),
        QStringLiteral("Choose a site for a Quick Link or a hostname on your Cloudflare domain."), content);
    m_noLinks->setObjectName(QStringLiteral("noPublicLinks"));
    layout->addWidget(m_noLinks);
    layout->addWidget(makeConnections());
    layout->addStretch();

    connect(m_context.tunnels, &TunnelManager::changed, this, &SharingView::refreshLinks);
    connect(m_context.sites, &SiteManager::changed, this, &SharingView::refresh);
    refresh();
}

QWidget *SharingView::makeSiteCard()
{
    auto *card = new KIVCard({}, this);
    card->setObjectName(QStringLiteral("sharingSiteCard"));

    m_addSiteRow = new QWidget(card);
    auto *empty = new QHBoxLayout(m_addSiteRow);
    empty->setContentsMargins(0, 0, 0, 0);
    empty->addWidget(
        secondaryText(QStringLiteral("Add a site to create your first public link."), m_addSiteRow, false),
        1);
    m_addSite = new QPushButton(QStringLiteral("Add Site"), m_addSiteRow);
    m_addSite->setObjectName(QStringLiteral("sharingAddSite"));
    m_addSite->setAccessibleName(QStringLiteral("Add Site"));
    connect(m_addSite, &QPushButton::clicked, this, [this] { m_context.viewState->setShowAddSite(true); });
    empty->addWidget(m_addSite);
    card->addWidget(m_addSiteRow);
    // A list this version may not change takes no new site: said where Add Site would be pressed.
    m_refusal = new ErrorLine(card);
    m_refusal->setObjectName(QStringLiteral("sharingRefusal"));
    card->addWidget(m_refusal);

    m_pickerRow = new QWidget(card);
    auto *row = new QHBoxLayout(m_pickerRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(Spacing::stackSpacing);
    auto *label = plainLabel(QStringLiteral("Site"), m_pickerRow);
    row->addWidget(label);
    m_sitePicker = new QComboBox(m_pickerRow);
    m_sitePicker->setObjectName(QStringLiteral("sharingSitePicker"));
    m_sitePicker->setAccessibleName(QStringLiteral("Site"));
    m_sitePicker->setMinimumWidth(Spacing::sharingSitePickerNarrowest);
    m_sitePicker->setMaximumWidth(Spacing::sharingSitePickerWidest);
    label->setBuddy(m_sitePicker);
    connect(m_sitePicker, &QComboBox::activated, this, [this](int index) {
        m_siteID = m_sitePicker->itemData(index).toUuid();
        refreshSites();
    });
    row->addWidget(m_sitePicker, 1, Qt::AlignLeft);
    row->addStretch();
    m_share = new QPushButton(Symbols::icon(QStringLiteral("square.and.arrow.up")),
                              QStringLiteral("Share Site…"), m_pickerRow);
    m_share->setObjectName(QStringLiteral("sharingShareSite"));
    m_share->setAccessibleName(QStringLiteral("Share Site"));
    connect(m_share, &QPushButton::clicked, this, [this] {
        if (const std::optional<Site> site = selectedSite()) {
            presentSharing(*site);
        }
    });
    row->addWidget(m_share);
    card->addWidget(m_pickerRow);
    m_restriction = secondaryText({}, card, true);
    m_restriction->setObjectName(QStringLiteral("sharingSiteRestriction"));
    card->addWidget(m_restriction);
    return card;
}

QWidget *SharingView::makeConnections()
{
    // A disclosure group: the lasting connections are folded away until asked for.
    auto *group = new QWidget(this);
    auto *stack = new QVBoxLayout(group);
    stack->setContentsMargins(0, 0, 0, 0);
    auto *toggle = new DisclosureButton(QStringLiteral("Manage Cloudflare Connections"), group);
    toggle->setObjectName(QStringLiteral("manageConnections"));
    QFont medium = toggle->font();
    medium.setWeight(QFont::Medium);
    toggle->setFont(medium);
    stack->addWidget(toggle, 0, Qt::AlignLeft);
    auto *content = new QWidget(group);
    content->setObjectName(QStringLiteral("connectionsContent"));
    auto *inner = new QVBoxLayout(content);
    inner->setContentsMargins(0, Spacing::rowStep, 0, 0);
    inner->setSpacing(Spacing::sectionStep);
    inner->addWidget(secondaryText(QStringLiteral("Saved domain routes and dashboard-managed connectors."),
                                   content, true));
    inner->addWidget(new SharingRoutesView(m_context, content));
    content->setVisible(false);
    connect(toggle, &QToolButton::toggled, content, &QWidget::setVisible);
    stack->addWidget(content);
    return group;
}

void SharingView::showEvent(QShowEvent *event)
{
    ScrollingPage::showEvent(event);
    selectSite();
    refresh();
}

std::vector<TunnelSession> SharingView::visibleSessions(const std::vector<TunnelSession> &sessions)
{
    std::vector<TunnelSession> listed;
    std::set<QUuid> sites;
    for (const TunnelSession &session : sessions) {
        if (session.state.isActive()) {
            listed.push_back(session);
            sites.insert(session.siteID);
        }
    }
    // Only a site's newest session speaks for it: an older failure stays hidden.
    for (const TunnelSession &session : sessions) {
        const bool first = sites.insert(session.siteID).second;
        if (first && session.state.phase() == TunnelState::Phase::failed) {
            listed.push_back(session);
        }
    }
    return listed;
}

void SharingView::refresh()
{
    std::vector<QUuid> ids;
    for (const Site &site : m_context.sites->sites()) {
        ids.push_back(site.id);
    }
    if (ids != m_siteIDs) {
        m_siteIDs = ids;
        if (isVisible()) {
            selectSite();
        }
    }
    refreshSites();
    refreshLinks();
}

void SharingView::selectSite()
{
    const std::vector<Site> &sites = m_context.sites->sites();
    const auto has = [&sites](const std::optional<QUuid> &id) {
        return id &&
               std::any_of(sites.begin(), sites.end(), [&id](const Site &site) { return site.id == *id; });
    };
    if (has(m_siteID)) {
        return;
    }
    if (has(m_context.viewState->selectedSiteID())) {
        m_siteID = m_context.viewState->selectedSiteID();
        return;
    }
    m_siteID = sites.empty() ? std::nullopt : std::optional<QUuid>(sites.front().id);
}

std::optional<Site> SharingView::siteWithID(const QUuid &id) const
{
    for (const Site &site : m_context.sites->sites()) {
        if (site.id == id) {
            return site;
        }
    }
    return std::nullopt;
}

std::optional<Site> SharingView::selectedSite() const
{
    return m_siteID ? siteWithID(*m_siteID) : std::nullopt;
}

void SharingView::refreshSites()
{
    const std::vector<Site> &sites = m_context.sites->sites();
    const std::optional<QString> refusal = m_context.sites->changesRefusal();
    m_addSiteRow->setVisible(sites.empty());
    m_addSite->setEnabled(!refusal);
    m_refusal->setMessage(sites.empty() ? refusal : std::nullopt);
    m_pickerRow->setVisible(!sites.empty());
    std::vector<PickerItem> items;
    items.reserve(sites.size());
    for (const Site &site : sites) {
        items.push_back({site.name, site.id});
    }
    updatePickerItems(m_sitePicker, items, m_siteID ? QVariant(*m_siteID) : QVariant());
    const std::optional<Site> selected = selectedSite();
    const std::optional<QString> restriction =
        selected ? SiteSharingPolicy::restriction(*selected) : std::nullopt;
    m_share->setEnabled(selected && !restriction);
    m_restriction->setVisible(!sites.empty() && restriction);
    m_restriction->setText(restriction.value_or(QString()));
}

void SharingView::refreshLinks()
{
    m_listed = visibleSessions(m_context.tunnels->tunnels());
    removeRows(m_linkRows);
    for (std::size_t index = 0; index < m_listed.size(); ++index) {
        m_linkRows->addWidget(makeSessionRow(m_listed[index]));
        if (index + 1 < m_listed.size()) {
            auto *divider = new Divider(m_links);
            m_linkRows->addWidget(divider);
        }
    }
    m_links->setVisible(!m_listed.empty());
    m_noLinks->setVisible(m_listed.empty());
}

QWidget *SharingView::makeSessionRow(const TunnelSession &session)
{
    const QString key = session.id.toString(QUuid::WithoutBraces);
    auto *rowWidget = new QWidget(m_links);
    rowWidget->setObjectName(QStringLiteral("sessionRow-") + key);
    auto *row = new QHBoxLayout(rowWidget);
    row->setContentsMargins(0, Spacing::tightStep, 0, Spacing::tightStep);
    row->setSpacing(Spacing::stackSpacing);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(Spacing::snugStep);
    auto *title = new QHBoxLayout;
    title->setSpacing(Spacing::relatedStep);
    auto *name = plainLabel(session.siteName, rowWidget);
    name->setObjectName(QStringLiteral("sessionSite"));
    QFont semibold = name->font();
    semibold.setWeight(QFont::DemiBold);
    name->setFont(semibold);
    title->addWidget(name);
    auto *badge = new StatusBadge(session.state.label(), session.state.isRunning(), rowWidget);
    badge->setObjectName(QStringLiteral("sessionState"));
    title->addWidget(badge);
    title->addStretch();
    texts->addLayout(title);

    switch (session.state.phase()) {
    case TunnelState::Phase::starting:
        texts->addWidget(secondaryText(QStringLiteral("Connecting to Cloudflare…"), rowWidget, true));
        break;
    case TunnelState::Phase::running:
        if (session.publicURL) {
            const QString address = session.publicURL->toString();
            auto *link = new QHBoxLayout;
            link->setSpacing(Spacing::relatedStep);
            auto *anchor =
                plainLabel(QStringLiteral("<a href=\"%1\">%1</a>").arg(address.toHtmlEscaped()), rowWidget);
            anchor->setObjectName(QStringLiteral("sessionAddress"));
            anchor->setTextFormat(Qt::RichText);
            anchor->setOpenExternalLinks(true);
            anchor->setAccessibleName(address);
            link->addWidget(anchor);
            auto *copy = new CopyButton(address, rowWidget);
            copy->setObjectName(QStringLiteral("copySessionAddress"));
            link->addWidget(copy);
            link->addStretch();
            texts->addLayout(link);
        }
        break;
    case TunnelState::Phase::failed: {
        auto *message = plainLabel(session.state.error().value_or(QString()), rowWidget);
        message->setObjectName(QStringLiteral("sessionFailure"));
        message->setWordWrap(true);
        message->setFont(TextStyles::caption(message->font()));
        TextStyles::makeWarning(message);
        texts->addWidget(message);
        break;
    }
    case TunnelState::Phase::stopped:
        break;
    }
    row->addLayout(texts, 1);

    auto *details = new QPushButton(QStringLiteral("Details…"), rowWidget);
    details->setObjectName(QStringLiteral("sessionDetails"));
    details->setAccessibleName(QStringLiteral("Details of ") + session.siteName);
    details->setEnabled(siteWithID(session.siteID).has_value());
    const QUuid siteID = session.siteID;
    connect(details, &QPushButton::clicked, this, [this, siteID] {
        if (const std::optional<Site> site = siteWithID(siteID)) {
            presentSharing(*site);
        }
    });
    row->addWidget(details, 0, Qt::AlignTop);
    if (session.state.isActive()) {
        auto *stop = new QPushButton(QStringLiteral("Stop Sharing"), rowWidget);
        stop->setObjectName(QStringLiteral("sessionStop"));
        stop->setAccessibleName(QStringLiteral("Stop Sharing ") + session.siteName);
        connect(stop, &QPushButton::clicked, this, [this, session] { stopSharing(session); });
        row->addWidget(stop, 0, Qt::AlignTop);
    }
    return rowWidget;
}

void SharingView::presentSharing(const Site &site)
{
    QDialog *sheet = m_context.makeSharingSheet(site.id, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

void SharingView::stopSharing(const TunnelSession &session)
{
    m_context.tunnels->stop(session.id);
    m_context.runner->record(QStringLiteral("Stopped sharing ") + session.siteName, false);
}

} // namespace kiv
