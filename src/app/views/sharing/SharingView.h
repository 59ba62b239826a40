#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QUuid>

#include "app/support/Ref.h"
#include "app/support/ScrollingPage.h"
#include "core/sharing/TunnelSession.h"

class QComboBox;
class QDialog;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace kiv {

class AppViewState;
class EmptyPanel;
class ErrorLine;
class KIVCard;
class OperationRunner;
class SiteManager;
class TunnelManager;
struct Site;

/// The Sharing page: the public links of every local site in one list (active ones, then the
/// newest failure of a site that has no active one), the site picker that opens the sharing
/// sheet, and the lasting connections folded away below. It owns no sharing state: it draws the
/// tunnel manager's sessions again whenever they change.
class SharingView final : public ScrollingPage
{
    Q_OBJECT
public:
    /// The sharing sheet of one site, made over `parent`, which deletes it when it closes.
    using SharingSheetMaker = std::function<QDialog *(QUuid siteID, QWidget *parent)>;

    /// What the page reads and runs; none of it is owned, and all of it outlives the window.
    struct Context
    {
        Ref<OperationRunner> runner;
        Ref<AppViewState> viewState;
        Ref<SiteManager> sites;
        Ref<TunnelManager> tunnels;
        SharingSheetMaker makeSharingSheet;
    };

    explicit SharingView(Context context, QWidget *parent = nullptr);

    /// The sessions the page lists, in the order it lists them.
    static std::vector<TunnelSession> visibleSessions(const std::vector<TunnelSession> &sessions);

protected:
    void showEvent(QShowEvent *event) override;

private:
    QWidget *makeSiteCard();
    QWidget *makeConnections();
    QWidget *makeSessionRow(const TunnelSession &session);
    void refresh();
    void refreshSites();
    void refreshLinks();
    void selectSite();
    std::optional<Site> selectedSite() const;
    std::optional<Site> siteWithID(const QUuid &id) const;
    void presentSharing(const Site &site);
    void stopSharing(const TunnelSession &session);

    Context m_context;
    std::optional<QUuid> m_siteID;
    std::vector<QUuid> m_siteIDs;
    std::vector<TunnelSession> m_listed;

    QWidget *m_addSiteRow = nullptr;
    QPushButton *m_addSite = nullptr;
    ErrorLine *m_refusal = nullptr;
    QWidget *m_pickerRow = nullptr;
    QComboBox *m_sitePicker = nullptr;
    QPushButton *m_share = nullptr;
    QLabel *m_restriction = nullptr;
    KIVCard *m_links = nullptr;
    QVBoxLayout *m_linkRows = nullptr;
    EmptyPanel *m_noLinks = nullptr;
};

} // namespace kiv
