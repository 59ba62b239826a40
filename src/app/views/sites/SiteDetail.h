#pragma once

#include <optional>
#include <vector>

#include <QUuid>

#include "app/support/ScrollingPage.h"
#include "app/views/sites/SitesContext.h"

class QAction;
class QLabel;
class QPushButton;
class QToolButton;

namespace kiv {

class ApplicationFactsCard;
class BusyLine;
class ElidedLabel;
class ErrorLine;
class ProjectServicesCard;
class ProjectTasksCard;
class SiteAddressCard;
class SitePreviewGroup;
class SiteRuntimeCard;
class StatusBadge;
struct Site;

/// The detail pane of the selected site: its state with the last failure's sentence, its
/// addresses, folder and runtimes, HTTPS, the site actions menu (hand-offs, kiv.json export and
/// import), the application's facts, the project's declared services and its tasks, and while it
/// runs the "Preview" group. A thin view: it reads the site from the manager each time it changes.
class SiteDetail final : public ScrollingPage
{
    Q_OBJECT
public:
    explicit SiteDetail(SitesContext context, QWidget *parent = nullptr);

    /// The site to show; none shows nothing.
    void setSite(std::optional<QUuid> site);
    std::optional<Site> site() const;

private:
    void refresh();
    QToolButton *makeActionsMenu();
    void exportManifest();
    void importManifest();
    /// The cards that show what the project's kiv.json says read it again.
    void reloadManifestCards();

    SitesContext m_context;
    std::optional<QUuid> m_site;
    QLabel *m_symbol = nullptr;
    ElidedLabel *m_name = nullptr;
    QLabel *m_kind = nullptr;
    StatusBadge *m_state = nullptr;
    QPushButton *m_startStop = nullptr;
    QPushButton *m_open = nullptr;
    ErrorLine *m_failure = nullptr;
    BusyLine *m_busy = nullptr;
    SitePreviewGroup *m_preview = nullptr;
    SiteAddressCard *m_addresses = nullptr;
    SiteRuntimeCard *m_runtimes = nullptr;
    ApplicationFactsCard *m_facts = nullptr;
    ProjectServicesCard *m_services = nullptr;
    ProjectTasksCard *m_tasks = nullptr;
    /// The actions menu's entries that change the stored site.
    std::vector<QAction *> m_editingActions;
};

} // namespace kiv
