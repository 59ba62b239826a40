#pragma once

#include <optional>

#include <QWidget>

#include "app/views/sites/SitesContext.h"

class QAction;
class QLineEdit;
class QStackedWidget;
class QToolBar;
class QTreeView;

namespace kiv {

class EmptyPanel;
class ErrorLine;
class PageHeading;
class SiteDetail;
class SiteFilterModel;
class SiteListModel;
struct Site;

/// The Sites page: every site with its kind, state, address and favourite mark, grouped where
/// sites have a group and narrowed by the search field, the toolbar and context menu of the site
/// commands, and the selected site's detail pane. The selection lives in
/// the view state (`AppViewState::selectedSiteID`).
class SitesPage final : public QWidget
{
    Q_OBJECT
public:
    explicit SitesPage(SitesContext context, QWidget *parent = nullptr);

    /// The selected site as stored now; none when no site is selected.
    std::optional<Site> selectedSite() const;

private:
    QToolBar *makeToolBar();
    QAction *addCommand(QToolBar *bar, const QString &name, const QString &text, const QString &symbol);
    void followModel();
    void followSites();
    /// What the pane says with no site selected: whether there are sites to choose from.
    void showEmptyTexts();
    void expandGroups();
    void selectionChanged();
    void updateCommands();
    void updateHeading();
    void showContextMenu(const QPoint &position);
    void confirmRemoval();

    SitesContext m_context;
    SiteListModel *m_sites = nullptr;
    SiteFilterModel *m_filter = nullptr;
    PageHeading *m_heading = nullptr;
    QLineEdit *m_search = nullptr;
    QTreeView *m_list = nullptr;
    QStackedWidget *m_detailStack = nullptr;
    EmptyPanel *m_empty = nullptr;
    ErrorLine *m_refusal = nullptr;
    SiteDetail *m_detail = nullptr; ///< made when the first site is shown
    QAction *m_add = nullptr;
    QAction *m_park = nullptr;
    QAction *m_start = nullptr;
    QAction *m_stop = nullptr;
    QAction *m_restart = nullptr;
    QAction *m_open = nullptr;
    QAction *m_remove = nullptr;
    bool m_selecting = false;
};

} // namespace kiv
