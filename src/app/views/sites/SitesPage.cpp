#include "app/views/sites/SitesPage.h"

#include <algorithm>

#include <QAction>
#include <QBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QTreeView>
#include <QUuid>

#include "app/model/AppSiteSettings.h"
#include "app/model/AppViewState.h"
#include "app/support/EmptyPanel.h"
#include "app/support/ErrorLine.h"
#include "app/support/MessageBoxes.h"
#include "app/support/PageHeading.h"
#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "app/views/sites/SiteActions.h"
#include "app/views/sites/SiteDetail.h"
#include "app/views/sites/SiteFilterModel.h"
#include "app/views/sites/SiteListModel.h"
#include "app/views/sites/SiteRowDelegate.h"
#include "core/sites/SiteManager.h"

namespace kiv {

SitesPage::SitesPage(SitesContext context, QWidget *parent)
    : QWidget(parent)
    , m_context(context)
    , m_sites(new SiteListModel(*m_context.sites, this))
    , m_filter(new SiteFilterModel(this))
{
    setObjectName(QStringLiteral("sitesPage"));
    m_filter->setSourceModel(m_sites);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(Spacing::pagePadding, Spacing::pagePadding, Spacing::pagePadding,
                               Spacing::pagePadding);
    layout->setSpacing(Spacing::stackSpacing);
    auto *top = new QHBoxLayout;
    m_heading = new PageHeading(QStringLiteral("Sites"), {}, QStringLiteral("square.stack.3d.up"), this);
    top->addWidget(m_heading, 1);
    m_search = new QLineEdit(this);
    m_search->setObjectName(QStringLiteral("siteSearch"));
    m_search->setPlaceholderText(QStringLiteral("Search Sites"));
    m_search->setAccessibleName(QStringLiteral("Search Sites"));
    m_search->setClearButtonEnabled(true);
    m_search->setMaximumWidth(Spacing::searchFieldWidest);
    top->addWidget(m_search, 0, Qt::AlignVCenter);
    layout->addLayout(top);
    layout->addWidget(makeToolBar());
    // A list this version may not change says so before any change is tried.
    m_refusal = new ErrorLine(this);
    m_refusal->setObjectName(QStringLiteral("sitesRefusal"));
    layout->addWidget(m_refusal);

    auto *split = new QSplitter(this);
    split->setObjectName(QStringLiteral("sitesSplitter"));
    split->setChildrenCollapsible(false);
    m_list = new QTreeView(split);
    m_list->setObjectName(QStringLiteral("siteList"));
    m_list->setAccessibleName(QStringLiteral("Sites"));
    m_list->setModel(m_filter);
    m_list->setItemDelegate(new SiteRowDelegate(m_list));
    m_list->setHeaderHidden(true);
    m_list->setRootIsDecorated(true);
    m_list->setUniformRowHeights(false);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    m_list->setMinimumWidth(Spacing::siteListNarrowest);
    expandGroups();
    m_detailStack = new QStackedWidget(split);
    m_detailStack->setMinimumWidth(Spacing::detailPaneMinimumWidth);
    m_empty = new EmptyPanel(QStringLiteral("square.stack.3d.up"), {}, {}, m_detailStack);
    m_empty->setObjectName(QStringLiteral("sitesEmpty"));
    m_detailStack->addWidget(m_empty);
    split->addWidget(m_list);
    split->addWidget(m_detailStack);
    split->setStretchFactor(1, 1);
    split->setSizes({280, 560});
    layout->addWidget(split, 1);
    setTabOrder(m_search, m_list);

    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_filter->setSearchText(text);
        expandGroups();
        followModel();
    });
    connect(m_list->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &SitesPage::selectionChanged);
    connect(m_list, &QWidget::customContextMenuRequested, this, &SitesPage::showContextMenu);
    connect(m_sites, &QAbstractItemModel::modelReset, this, [this] {
        expandGroups();
        followModel();
    });
    connect(m_context.sites, &SiteManager::changed, this, &SitesPage::followSites);
    connect(m_context.sites, &SiteManager::runningSitesChanged, this, &SitesPage::followSites);
    // The selection lives in the view state; a settings or certificate change marks a site busy.
    connect(m_context.viewState, &AppViewState::changed, this, &SitesPage::followModel);
    connect(m_context.siteSettings, &AppSiteSettings::changed, this, &SitesPage::followModel);
    followSites();
    followModel();
}

QToolBar *SitesPage::makeToolBar()
{
    auto *bar = new QToolBar(this);
    bar->setObjectName(QStringLiteral("sitesToolBar"));
    bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    bar->setIconSize(QSize(Spacing::smallSymbolSize, Spacing::smallSymbolSize));
    m_add = addCommand(bar, QStringLiteral("addSite"), QStringLiteral("Add Site"), QStringLiteral("plus"));
    connect(m_add, &QAction::triggered, this, [this] { m_context.viewState->setShowAddSite(true); });
    // The add button's menu: linking or creating one site, or bringing another tool's sites along.
    auto *addMenu = new QMenu(bar);
    addMenu->setObjectName(QStringLiteral("addSiteMenu"));
    QAction *addOne = addMenu->addAction(Symbols::icon(QStringLiteral("plus")), QStringLiteral("Add Site…"));
    connect(addOne, &QAction::triggered, this, [this] { m_context.viewState->setShowAddSite(true); });
    QAction *import = addMenu->addAction(Symbols::icon(QStringLiteral("square.and.arrow.down")),
                                         QStringLiteral("Import from Ruru or Valet…"));
    import->setObjectName(QStringLiteral("importSites"));
    connect(import, &QAction::triggered, this, [this] { m_context.viewState->setShowMigration(true); });
    m_add->setMenu(addMenu);
    bar->addSeparator();
    m_start =
        addCommand(bar, QStringLiteral("startSite"), QStringLiteral("Start"), QStringLiteral("play.fill"));
    connect(m_start, &QAction::triggered, this, [this] {
        if (const std::optional<Site> site = selectedSite()) {
            SiteActions::start(m_context.runner, m_context.siteStart, *site);
        }
    });
    m_stop = addCommand(bar, QStringLiteral("stopSite"), QStringLiteral("Stop"), QStringLiteral("stop.fill"));
    connect(m_stop, &QAction::triggered, this, [this] {
        if (const std::optional<Site> site = selectedSite()) {
            SiteActions::stop(m_context.runner, m_context.sites, *site);
        }
    });
    m_restart = addCommand(bar, QStringLiteral("restartSite"), QStringLiteral("Restart"),
                           QStringLiteral("arrow.clockwise"));
    connect(m_restart, &QAction::triggered, this, [this] {
        if (const std::optional<Site> site = selectedSite()) {
            SiteActions::restart(m_context.runner, m_context.sites, m_context.siteStart, *site);
        }
    });
    m_open = addCommand(bar, QStringLiteral("openSiteInBrowser"), QStringLiteral("Open in Browser"),
                        QStringLiteral("safari"));
    m_open->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+O")));
    connect(m_open, &QAction::triggered, this, [this] {
        if (const std::optional<Site> site = selectedSite()) {
            SiteActions::openInBrowser(m_context.viewState, m_context.localRouting, *site);
        }
    });
    bar->addSeparator();
    m_park = addCommand(bar, QStringLiteral("parkFolder"), QStringLiteral("Park a Folder…"),
                        QStringLiteral("folder.badge.plus"));
    connect(m_park, &QAction::triggered, this, [this] { SiteActions::parkFolder(m_context.projects, this); });
    m_remove = addCommand(bar, QStringLiteral("removeSite"), QStringLiteral("Remove Site…"),
                          QStringLiteral("trash"));
    m_remove->setShortcut(QKeySequence::Delete);
    connect(m_remove, &QAction::triggered, this, &SitesPage::confirmRemoval);
    return bar;
}

QAction *SitesPage::addCommand(QToolBar *bar, const QString &name, const QString &text, const QString &symbol)
{
    QAction *action = bar->addAction(Symbols::icon(symbol), text);
    action->setObjectName(name);
    action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    // The page's shortcuts work wherever the focus is inside the page.
    addAction(action);
    return action;
}

std::optional<Site> SitesPage::selectedSite() const
{
    const std::optional<QUuid> id = m_context.viewState->selectedSiteID();
    if (!id) {
        return std::nullopt;
    }
    for (const Site &site : m_context.sites->sites()) {
        if (site.id == *id) {
            return site;
        }
    }
    return std::nullopt;
}

void SitesPage::expandGroups()
{
    // Only the group rows open: expanding every row would have the tree keep a tracked index per
    // site, and each search would then move ten thousand of them. Groups follow the ungrouped
    // sites, so they are the last rows.
    for (int row = m_filter->rowCount() - 1; row >= 0; --row) {
        const QModelIndex group = m_filter->index(row, 0);
        if (!group.data(SiteListModel::isGroupRole).toBool()) {
            break;
        }
        m_list->expand(group);
    }
}

void SitesPage::selectionChanged()
{
    if (m_selecting) {
        return;
    }
    const std::optional<Site> site = m_sites->site(m_filter->mapToSource(m_list->currentIndex()));
    if (site) {
        m_context.viewState->setSelectedSiteID(site->id);
    }
}

void SitesPage::followModel()
{
    const std::optional<Site> site = selectedSite();
    const QModelIndex row = site ? m_filter->mapFromSource(m_sites->indexOf(site->id)) : QModelIndex();
    if (m_list->currentIndex() != row) {
        m_selecting = true;
        m_list->setCurrentIndex(row);
        m_selecting = false;
    }
    if (site) {
        if (m_detail == nullptr) {
            // Made for the first site shown: a window over no sites never needs its cards.
            m_detail = new SiteDetail(m_context, m_detailStack);
            m_detailStack->addWidget(m_detail);
        }
        m_detail->setSite(site->id);
        m_detailStack->setCurrentWidget(m_detail);
    } else {
        if (m_detail != nullptr) {
            m_detail->setSite(std::nullopt);
        }
        showEmptyTexts();
        m_detailStack->setCurrentWidget(m_empty);
    }
    updateCommands();
}

void SitesPage::showEmptyTexts()
{
    if (const std::optional<QString> &failure = m_context.sites->registryFailure()) {
        m_empty->setTexts(QStringLiteral("Sites Could Not Be Read"), *failure);
    } else if (m_context.sites->sites().empty()) {
        m_empty->setTexts(QStringLiteral("No Sites Yet"),
                          QStringLiteral("Add a project folder as a site, or park a folder whose projects "
                                         "all become sites."));
    } else {
        m_empty->setTexts(QStringLiteral("No Site Selected"),
                          QStringLiteral("Choose a site to see its addresses, runtimes and tasks."));
    }
}

void SitesPage::followSites()
{
    updateHeading();
    // Sites added or removed elsewhere (another terminal) change what the empty pane says.
    showEmptyTexts();
    // The last site removed elsewhere leaves no row to move the selection to, so the pane must
    // notice by itself that the site it shows is gone.
    const bool showsSite = m_detail != nullptr && m_detailStack->currentWidget() == m_detail;
    if (showsSite != selectedSite().has_value()) {
        followModel();
        return;
    }
    updateCommands();
}

void SitesPage::updateHeading()
{
    // A list that could not be read holds no count worth telling: its sites are in that file.
    if (m_context.sites->registryFailure()) {
        m_heading->setSubtitle({});
        return;
    }
    const std::vector<Site> &sites = m_context.sites->sites();
    const int total = static_cast<int>(sites.size());
    const int running = static_cast<int>(std::count_if(sites.begin(), sites.end(), [this](const Site &site) {
        return m_context.sites->state(site).isRunning();
    }));
    m_heading->setSubtitle(QStringLiteral("%1 %2 · %3 running")
                               .arg(total)
                               .arg(total == 1 ? QStringLiteral("site") : QStringLiteral("sites"))
                               .arg(running));
}

void SitesPage::updateCommands()
{
    const std::optional<Site> site = selectedSite();
    const bool busy = site && m_context.siteSettings->busySites().contains(site->id);
    const SiteState state = site ? m_context.sites->state(*site) : SiteState::stopped();
    const bool running = state.isRunning();
    const bool starting = state.phase() == SiteState::Phase::starting;
    m_start->setEnabled(site && !busy && !running && !starting);
    m_stop->setEnabled(site && !busy && (running || starting));
    m_restart->setEnabled(site && !busy && running);
    m_open->setEnabled(site && running);
    // The empty pane already says why a list that could not be read takes no change.
    const std::optional<QString> refusal = m_context.sites->changesRefusal();
    m_refusal->setMessage(m_context.sites->registryFailure() ? std::nullopt : refusal);
    const bool changeable = !refusal;
    m_add->setEnabled(changeable);
    for (QAction *action : m_add->menu()->actions()) {
        action->setEnabled(changeable);
    }
    m_park->setEnabled(changeable);
    m_remove->setEnabled(site && !busy && changeable);
}

void SitesPage::showContextMenu(const QPoint &position)
{
    const QModelIndex row = m_list->indexAt(position);
    if (!row.isValid() || row.data(SiteListModel::isGroupRole).toBool()) {
        return;
    }
    m_list->setCurrentIndex(row);
    QMenu menu(this);
    menu.addActions({m_start, m_stop, m_restart, m_open});
    menu.addSeparator();
    menu.addAction(m_remove);
    menu.exec(m_list->viewport()->mapToGlobal(position));
}

void SitesPage::confirmRemoval()
{
    const std::optional<Site> site = selectedSite();
    if (!site) {
        return;
    }
    const Confirmation question{
        .title = QStringLiteral("Remove “%1”?").arg(site->name),
        .text = QStringLiteral(
            "KIV stops the site and forgets it. Its project folder and files stay where they are."),
        .confirm = QStringLiteral("Remove Site"),
        .destructive = true,
    };
    QPointer<SitesPage> self(this);
    const QUuid id = site->id;
    MessageBoxes::confirm(this, question, [self, id](bool confirmed) {
        if (!self || !confirmed) {
            return;
        }
        // Removed as it is stored at the moment of the answer.
        for (const Site &current : self->m_context.sites->sites()) {
            if (current.id == id) {
                SiteActions::remove(self->m_context.runner, self->m_context.sites, current);
                return;
            }
        }
    });
}

} // namespace kiv
