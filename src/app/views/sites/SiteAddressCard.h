#pragma once

#include <QUuid>

#include "app/support/KIVCard.h"
#include "app/views/sites/SitesContext.h"

class QLabel;
class QPushButton;

namespace kiv {

class CopyButton;
class DetailRow;
struct Site;

/// Where a site is: its local address and, while local routing serves it, its `.test` address,
/// each with a copy button; its project folder (opens in the file manager) and its log.
class SiteAddressCard final : public KIVCard
{
    Q_OBJECT
public:
    explicit SiteAddressCard(const SitesContext &context, QWidget *parent = nullptr);

    void show(const Site &site);

private:
    Ref<SiteManager> m_sites;
    Ref<LocalRoutingManager> m_routing;
    Ref<AppViewState> m_state;
    QLabel *m_local = nullptr;
    CopyButton *m_copyLocal = nullptr;
    DetailRow *m_routedRow = nullptr;
    DetailRow *m_setUpRow = nullptr;
    QLabel *m_routed = nullptr;
    CopyButton *m_copyRouted = nullptr;
    QLabel *m_folder = nullptr;
    QPushButton *m_log = nullptr;
    QString m_folderPath;
    QString m_logPath;
};

} // namespace kiv
