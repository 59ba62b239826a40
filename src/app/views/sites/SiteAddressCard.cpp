#include "app/views/sites/SiteAddressCard.h"

#include <QBoxLayout>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

#include "app/model/AppViewState.h"
#include "app/support/CopyButton.h"
#include "app/support/DetailRow.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/views/sites/SiteActions.h"
#include "core/routing/LocalRoutingManager.h"
#include "core/sites/SiteManager.h"

namespace kiv {

namespace {

QWidget *rowContent(QWidget *parent, QLabel *text, QWidget *button)
{
    auto *content = new QWidget(parent);
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(text, 1);
    row->addWidget(button);
    return content;
}

} // namespace

SiteAddressCard::SiteAddressCard(const SitesContext &context, QWidget *parent)
    : KIVCard(QStringLiteral("Addresses"), parent)
    , m_sites(context.sites)
    , m_routing(context.localRouting)
    , m_state(context.viewState)
{
    m_local = selectableText(this, QStringLiteral("localAddress"));
    m_copyLocal = new CopyButton({}, this);
    m_copyLocal->setObjectName(QStringLiteral("copyLocalAddress"));
    addWidget(new DetailRow(QStringLiteral("Local"), rowContent(this, m_local, m_copyLocal), this));

    m_routed = selectableText(this, QStringLiteral("routedAddress"));
    m_copyRouted = new CopyButton({}, this);
    m_copyRouted->setObjectName(QStringLiteral("copyRoutedAddress"));
    m_routedRow =
        new DetailRow(QStringLiteral("Local domain"), rowContent(this, m_routed, m_copyRouted), this);
    addWidget(m_routedRow);

    // Without a working local domain, the way to set local domains up is offered in its place.
    auto *setUp = new QPushButton(QStringLiteral("Set Up Local Domains…"), this);
    setUp->setObjectName(QStringLiteral("setUpLocalDomains"));
    setUp->setAccessibleName(setUp->text());
    connect(setUp, &QPushButton::clicked, this, [this] { m_state->setShowLocalRoutingSetup(true); });
    m_setUpRow = new DetailRow(QStringLiteral("Local domain"), nullptr, this);
    m_setUpRow->addWidget(setUp);
    m_setUpRow->addWidget(new QWidget(this), 1);
    addWidget(m_setUpRow);

    m_folder = selectableText(this, QStringLiteral("projectFolder"));
    auto *reveal = new QPushButton(Symbols::icon(QStringLiteral("folder")), QStringLiteral("Open"), this);
    reveal->setObjectName(QStringLiteral("openProjectFolder"));
    reveal->setToolTip(QStringLiteral("Open the project folder in the file manager"));
    reveal->setAccessibleName(QStringLiteral("Open Project Folder"));
    connect(reveal, &QPushButton::clicked, this,
            [this] { SiteActions::openWithDesktop(m_state, QUrl::fromLocalFile(m_folderPath)); });
    addWidget(new DetailRow(QStringLiteral("Folder"), rowContent(this, m_folder, reveal), this));

    m_log = new QPushButton(Symbols::icon(QStringLiteral("doc.text")), QStringLiteral("Show Log"), this);
    m_log->setObjectName(QStringLiteral("showSiteLog"));
    connect(m_log, &QPushButton::clicked, this, [this] { m_state->showLog(m_logPath); });
    auto *logRow = new DetailRow(QStringLiteral("Log"), nullptr, this);
    logRow->addWidget(m_log);
    logRow->addWidget(new QWidget(this), 1);
    addWidget(logRow);
}

void SiteAddressCard::show(const Site &site)
{
    const QString local = site.localURL();
    m_local->setText(local);
    m_copyLocal->setValue(local);
    const std::optional<QUrl> routed = m_routing->displayURL(site);
    m_routedRow->setVisible(routed.has_value());
    m_setUpRow->setVisible(!routed.has_value());
    if (routed) {
        m_routed->setText(routed->toString());
        m_copyRouted->setValue(routed->toString());
    }
    m_folderPath = site.path;
    m_folder->setText(site.path);
    m_logPath = m_sites->logPath(site);
    // A site that never ran has no log yet.
    m_log->setEnabled(QFileInfo::exists(m_logPath));
    m_log->setToolTip(m_log->isEnabled() ? plainToolTip(m_logPath)
                                         : QStringLiteral("The site has written no log yet."));
}

} // namespace kiv
