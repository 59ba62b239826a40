#include "app/views/sharing/SharingRouteEditor.h"

#include <algorithm>

#include <QBoxLayout>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include "app/support/LayoutRows.h"
#include "app/support/PickerItems.h"
#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "core/sites/SiteManager.h"
#include "core/sites/SiteSharingPolicy.h"

namespace kiv {

namespace {

/// A tunnel holds at most this many routes.
constexpr std::size_t largestRouteList = 100;

} // namespace

SharingRouteEditor::SharingRouteEditor(SiteManager &sites, QWidget *parent)
    : QWidget(parent)
    , m_sites(sites)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Spacing::relatedStep);
    auto *rows = new QWidget(this);
    m_rows = new QVBoxLayout(rows);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(Spacing::relatedStep);
    layout->addWidget(rows);
    m_add = new QPushButton(Symbols::icon(QStringLiteral("plus")), QStringLiteral("Add Route"), this);
    m_add->setObjectName(QStringLiteral("addRoute"));
    m_add->setAccessibleName(QStringLiteral("Add Route"));
    connect(m_add, &QPushButton::clicked, this, &SharingRouteEditor::addRoute);
    layout->addWidget(m_add, 0, Qt::AlignLeft);
    connect(&sites, &SiteManager::changed, this, &SharingRouteEditor::refreshSites);
    syncRows();
}

void SharingRouteEditor::setRoutes(std::vector<TunnelRoute> routes)
{
    m_routes = std::move(routes);
    syncRows();
    Q_EMIT routesChanged();
}

TunnelRoute *SharingRouteEditor::route(const QUuid &id)
{
    const auto found =
        std::find_if(m_routes.begin(), m_routes.end(), [&id](const TunnelRoute &r) { return r.id == id; });
    return found == m_routes.end() ? nullptr : &*found;
}

void SharingRouteEditor::syncRows()
{
    std::erase_if(m_shownRows, [this](const Row &row) {
        if (route(row.id)) {
            return false;
        }
        discardRow(row.widget);
        return true;
    });
    for (std::size_t index = 0; index < m_routes.size(); ++index) {
        const TunnelRoute &wanted = m_routes[index];
        const auto shown = std::find_if(m_shownRows.begin(), m_shownRows.end(),
                                        [&wanted](const Row &row) { return row.id == wanted.id; });
        Row row;
        if (shown == m_shownRows.end()) {
            row = makeRow(wanted);
        } else {
            row = *shown;
            m_shownRows.erase(shown);
            if (row.hostname->text() != wanted.hostname) {
                row.hostname->setText(wanted.hostname);
            }
            fillSitePicker(row.site, wanted.siteID);
        }
        const auto position = static_cast<std::vector<Row>::difference_type>(index);
        m_shownRows.insert(m_shownRows.begin() + position, row);
        if (m_rows->indexOf(row.widget) != static_cast<int>(index)) {
            m_rows->removeWidget(row.widget);
            m_rows->insertWidget(static_cast<int>(index), row.widget);
        }
    }
    refreshAddButton();
}

void SharingRouteEditor::refreshSites()
{
    for (const Row &row : m_shownRows) {
        if (const TunnelRoute *shown = route(row.id)) {
            fillSitePicker(row.site, shown->siteID);
        }
    }
    refreshAddButton();
}

void SharingRouteEditor::refreshAddButton()
{
    const bool anyShareable =
        std::any_of(m_sites->sites().begin(), m_sites->sites().end(),
                    [](const Site &site) { return !SiteSharingPolicy::restriction(site); });
    m_add->setEnabled(anyShareable && m_routes.size() < largestRouteList);
}

void SharingRouteEditor::fillSitePicker(QComboBox *picker, const QUuid &selected) const
{
    std::vector<PickerItem> items;
    for (const Site &site : m_sites->sites()) {
        const bool local = SiteSharingPolicy::restriction(site).has_value();
        items.push_back({.text = site.name + (local ? QStringLiteral(" · Local only") : QString()),
                         .data = site.id,
                         .enabled = !local});
    }
    updatePickerItems(picker, items, selected);
}

SharingRouteEditor::Row SharingRouteEditor::makeRow(const TunnelRoute &shown)
{
    const QUuid id = shown.id;
    auto *row = new QWidget(this);
    row->setObjectName(QStringLiteral("route-") + id.toString(QUuid::WithoutBraces));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);

    auto *picker = new QComboBox(row);
    picker->setObjectName(QStringLiteral("routeSite"));
    picker->setAccessibleName(QStringLiteral("Site"));
    picker->setFixedWidth(Spacing::sharingRouteSitePickerWidth);
    fillSitePicker(picker, shown.siteID);
    connect(picker, &QComboBox::activated, this, [this, id, picker](int index) {
        if (TunnelRoute *edited = route(id)) {
            edited->siteID = picker->itemData(index).toUuid();
            Q_EMIT routesChanged();
        }
    });
    layout->addWidget(picker);

    auto *hostname = new QLineEdit(shown.hostname, row);
    hostname->setObjectName(QStringLiteral("routeHostname"));
    hostname->setAccessibleName(QStringLiteral("Public hostname"));
    hostname->setPlaceholderText(QStringLiteral("preview.example.com"));
    connect(hostname, &QLineEdit::textEdited, this, [this, id](const QString &text) {
        if (TunnelRoute *edited = route(id)) {
            edited->hostname = text;
            Q_EMIT routesChanged();
        }
    });
    layout->addWidget(hostname, 1);

    auto *remove = new QToolButton(row);
    remove->setObjectName(QStringLiteral("removeRoute"));
    remove->setIcon(Symbols::icon(QStringLiteral("minus.circle")));
    remove->setAccessibleName(QStringLiteral("Remove Route"));
    remove->setToolTip(QStringLiteral("Remove this route from the list"));
    connect(remove, &QToolButton::clicked, this, [this, id] { removeRoute(id); });
    layout->addWidget(remove);
    return Row{.id = id, .widget = row, .site = picker, .hostname = hostname};
}

void SharingRouteEditor::addRoute()
{
    for (const Site &site : m_sites->sites()) {
        if (!SiteSharingPolicy::restriction(site)) {
            m_routes.push_back(TunnelRoute{.id = QUuid::createUuid(), .siteID = site.id, .hostname = {}});
            syncRows();
            Q_EMIT routesChanged();
            return;
        }
    }
}

void SharingRouteEditor::removeRoute(const QUuid &id)
{
    std::erase_if(m_routes, [&id](const TunnelRoute &route) { return route.id == id; });
    syncRows();
    Q_EMIT routesChanged();
}

} // namespace kiv
