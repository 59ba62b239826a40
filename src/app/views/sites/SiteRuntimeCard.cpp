#include "app/views/sites/SiteRuntimeCard.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPointer>

#include "app/model/AppSiteSettings.h"
#include "app/model/OperationRunner.h"
#include "app/support/DetailRow.h"
#include "app/support/ErrorLine.h"
#include "app/support/PickerItems.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/sites/SiteManager.h"
#include "core/software/RuntimeProject.h"
#include "core/software/RuntimeVersionChoice.h"

namespace kiv {

namespace {

const Site *stored(const SiteManager *sites, const QUuid &id)
{
    for (const Site &site : sites->sites()) {
        if (site.id == id) {
            return &site;
        }
    }
    return nullptr;
}

bool usesPHP(SiteKind kind)
{
    return kind == SiteKind::php || kind == SiteKind::laravel;
}

bool usesNode(SiteKind kind)
{
    return kind == SiteKind::node || kind == SiteKind::laravel;
}

} // namespace

SiteRuntimeCard::SiteRuntimeCard(const SitesContext &context, QWidget *parent)
    : KIVCard(QStringLiteral("Runtimes"), parent)
    , m_runner(context.runner)
    , m_sites(context.sites)
    , m_runtimes(context.runtimes)
    , m_siteSettings(context.siteSettings)
{
    m_php = new QComboBox(this);
    m_php->setObjectName(QStringLiteral("phpPicker"));
    m_phpRow = new DetailRow(QStringLiteral("PHP"), m_php, this);
    addWidget(m_phpRow);
    m_node = new QComboBox(this);
    m_node->setObjectName(QStringLiteral("nodePicker"));
    m_nodeRow = new DetailRow(QStringLiteral("Node.js"), m_node, this);
    addWidget(m_nodeRow);
    m_https = new QCheckBox(QStringLiteral("Serve over HTTPS"), this);
    m_https->setObjectName(QStringLiteral("httpsSwitch"));
    addWidget(new DetailRow(QStringLiteral("HTTPS"), m_https, this));
    m_error = new ErrorLine(this);
    m_error->setObjectName(QStringLiteral("runtimeError"));
    addWidget(m_error);

    connect(m_php, &QComboBox::activated, this, [this] { pinChosen(RuntimeFamily::php, m_php); });
    connect(m_node, &QComboBox::activated, this, [this] { pinChosen(RuntimeFamily::node, m_node); });
    connect(m_https, &QCheckBox::clicked, this, [this](bool on) {
        if (const Site *site = m_site ? stored(m_sites, *m_site) : nullptr) {
            m_runner->launch(this, switchHTTPS(on, *site));
        }
    });
}

void SiteRuntimeCard::show(const Site &site)
{
    if (m_site != site.id) {
        m_error->setMessage(std::nullopt);
    }
    m_site = site.id;
    m_phpRow->setVisible(usesPHP(site.kind));
    m_nodeRow->setVisible(usesNode(site.kind));
    fillPicker(m_php, RuntimeFamily::php, site.phpVersion);
    fillPicker(m_node, RuntimeFamily::node, site.nodeVersion);
    m_https->setChecked(site.httpsEnabled);
    // A pin or HTTPS switch is saved with the site, which a list this version may not change
    // would refuse.
    const bool idle =
        !m_changing && !m_siteSettings->busySites().contains(site.id) && !m_sites->changesRefusal();
    m_php->setEnabled(idle);
    m_node->setEnabled(idle);
    m_https->setEnabled(idle);
}

void SiteRuntimeCard::fillPicker(QComboBox *picker, RuntimeFamily family,
                                 const std::optional<QString> &pinned)
{
    // Release lines, as the add-site sheet offers: a pin of "8.2" follows the line's patch updates,
    // where a pin of one patch version would stop resolving after the next one.
    const RuntimeManager &runtimes = *m_runtimes;
    std::vector<PickerItem> items{{QStringLiteral("Default"), QString()}};
    for (const RuntimeVersionChoice &choice :
         RuntimeProject::versionChoices(runtimes.installations(), family, pinned, runtimes.nodeAliases())) {
        items.push_back({choice.title, choice.value});
    }
    updatePickerItems(picker, items, pinned.value_or(QString()));
}

void SiteRuntimeCard::pinChosen(RuntimeFamily family, QComboBox *picker)
{
    const Site *site = m_site ? stored(m_sites, *m_site) : nullptr;
    if (site == nullptr) {
        return;
    }
    const QString chosen = picker->currentData().toString();
    const std::optional<QString> version = chosen.isEmpty() ? std::nullopt : std::optional(chosen);
    Site changed = *site;
    (family == RuntimeFamily::php ? changed.phpVersion : changed.nodeVersion) = version;
    if (changed == *site) {
        return;
    }
    m_runner->launch(this, reconfigure(changed, *site));
}

QCoro::Task<> SiteRuntimeCard::reconfigure(Site changed, Site expected)
{
    QPointer<SiteRuntimeCard> self(this);
    m_changing = true;
    show(expected);
    const bool saved = co_await m_siteSettings->reconfigureSite(changed, expected, false);
    if (!self) {
        co_return;
    }
    finishChange(changed.id, !saved);
}

QCoro::Task<> SiteRuntimeCard::switchHTTPS(bool enabled, Site site)
{
    QPointer<SiteRuntimeCard> self(this);
    m_changing = true;
    show(site);
    co_await m_siteSettings->setHTTPS(enabled, site);
    if (!self) {
        co_return;
    }
    const Site *now = stored(m_sites, site.id);
    finishChange(site.id, now != nullptr && now->httpsEnabled != enabled);
}

void SiteRuntimeCard::finishChange(const QUuid &site, bool failed)
{
    m_changing = false;
    if (m_site == site) {
        m_error->setMessage(failed ? m_runner->error() : std::nullopt);
    }
    if (const Site *current = m_site ? stored(m_sites, *m_site) : nullptr) {
        show(*current);
    }
}

} // namespace kiv
