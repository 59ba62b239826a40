#include "app/views/sites/SiteDetail.h"

#include <QAction>
#include <QBoxLayout>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>

#include "app/model/AppProjects.h"
#include "app/model/AppSiteSettings.h"
#include "app/model/OperationRunner.h"
#include "app/support/BusyLine.h"
#include "app/support/ElidedLabel.h"
#include "app/support/ErrorLine.h"
#include "app/support/FileDialogs.h"
#include "app/support/MessageBoxes.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/StatusBadge.h"
#include "app/support/SymbolLine.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/sites/ApplicationFactsCard.h"
#include "app/views/sites/ManifestImportSheet.h"
#include "app/views/sites/ProjectServicesCard.h"
#include "app/views/sites/ProjectTasksCard.h"
#include "app/views/sites/SiteActions.h"
#include "app/views/sites/SiteAddressCard.h"
#include "app/views/sites/SiteCertificateSheet.h"
#include "app/views/sites/SiteConfigurationSheet.h"
#include "app/views/sites/SitePreviewGroup.h"
#include "app/views/sites/SiteRuntimeCard.h"
#include "app/views/sites/SiteSharingView.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/FolderEntries.h"
#include "core/projects/ProjectManifest.h"
#include "core/projects/ProjectManifestImport.h"
#include "core/projects/ProjectTaskManager.h"
#include "core/routing/LocalRoutingManager.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/sites/SiteManager.h"

namespace kiv {

SiteDetail::SiteDetail(SitesContext context, QWidget *parent)
    : ScrollingPage({.margins = {Spacing::stackSpacing, 0, Spacing::stackSpacing, Spacing::stackSpacing}},
                    parent)
    , m_context(context)
{
    setObjectName(QStringLiteral("siteDetail"));
    QWidget *content = this->content();
    QVBoxLayout *layout = column();

    auto *header = new QHBoxLayout;
    m_symbol = plainLabel(content);
    header->addWidget(m_symbol, 0, Qt::AlignTop);
    auto *names = new QVBoxLayout;
    names->setSpacing(Spacing::lineStep);
    // The name has the heading's whole width, the controls sit beside the kind below it: a long
    // project name takes a second line, and is shortened only when even two cannot hold it.
    m_name = new ElidedLabel(content);
    m_name->setObjectName(QStringLiteral("siteName"));
    m_name->setFont(TextStyles::title(font()));
    m_name->setWrapsOntoTwoLines(true);
    names->addWidget(m_name);
    auto *controls = new QHBoxLayout;
    m_kind = secondaryLine(QString(), content);
    m_kind->setObjectName(QStringLiteral("siteKind"));
    controls->addWidget(m_kind, 1);
    m_state = new StatusBadge({}, false, content);
    m_state->setObjectName(QStringLiteral("siteState"));
    controls->addWidget(m_state);
    m_startStop = new QPushButton(content);
    m_startStop->setObjectName(QStringLiteral("siteStartStop"));
    controls->addWidget(m_startStop);
    m_open = new QPushButton(Symbols::icon(QStringLiteral("safari")), QStringLiteral("Open"), content);
    m_open->setObjectName(QStringLiteral("siteOpen"));
    m_open->setToolTip(QStringLiteral("Open in Browser"));
    m_open->setAccessibleName(QStringLiteral("Open in Browser"));
    controls->addWidget(m_open);
    controls->addWidget(makeActionsMenu());
    names->addLayout(controls);
    header->addLayout(names, 1);
    layout->addLayout(header);

    m_failure = new ErrorLine(content);
    m_failure->setObjectName(QStringLiteral("siteFailure"));
    layout->addWidget(m_failure);
    m_busy = new BusyLine(content);
    m_busy->setObjectName(QStringLiteral("siteBusy"));
    layout->addWidget(m_busy);
    m_preview = new SitePreviewGroup(*m_context.webViews, content);
    layout->addWidget(m_preview);
    m_addresses = new SiteAddressCard(m_context, content);
    layout->addWidget(m_addresses);
    m_runtimes = new SiteRuntimeCard(m_context, content);
    layout->addWidget(m_runtimes);
    m_facts = new ApplicationFactsCard(content);
    layout->addWidget(m_facts);
    m_services = new ProjectServicesCard(m_context, content);
    layout->addWidget(m_services);
    m_tasks = new ProjectTasksCard(m_context, content);
    layout->addWidget(m_tasks);
    layout->addStretch();

    connect(m_startStop, &QPushButton::clicked, this, [this] {
        if (const std::optional<Site> shown = site()) {
            if (m_context.sites->state(*shown).isRunning()) {
                SiteActions::stop(m_context.runner, m_context.sites, *shown);
            } else {
                SiteActions::start(m_context.runner, m_context.siteStart, *shown);
            }
        }
    });
    connect(m_open, &QPushButton::clicked, this, [this] {
        if (const std::optional<Site> shown = site()) {
            SiteActions::openInBrowser(m_context.viewState, m_context.localRouting, *shown);
        }
    });
    connect(m_context.sites, &SiteManager::changed, this, &SiteDetail::refresh);
    connect(m_context.sites, &SiteManager::runningSitesChanged, this, &SiteDetail::refresh);
    connect(m_context.runtimes, &RuntimeManager::changed, this, &SiteDetail::refresh);
    connect(m_context.localRouting, &LocalRoutingManager::changed, this, &SiteDetail::refresh);
    // A settings or certificate change marks the site busy and idle again.
    connect(m_context.siteSettings, &AppSiteSettings::changed, this, &SiteDetail::refresh);
}

QToolButton *SiteDetail::makeActionsMenu()
{
    auto *button = new QToolButton(this);
    button->setObjectName(QStringLiteral("siteActions"));
    button->setIcon(Symbols::icon(QStringLiteral("ellipsis.circle")));
    button->setToolTip(QStringLiteral("Site Actions"));
    button->setAccessibleName(QStringLiteral("Site Actions"));
    button->setPopupMode(QToolButton::InstantPopup);
    auto *menu = new QMenu(button);
    const auto add = [this, menu](const QString &name, const QString &text, const QString &symbol,
                                  std::function<void(const Site &)> run) {
        QAction *action = menu->addAction(Symbols::icon(symbol), text);
        action->setObjectName(name);
        connect(action, &QAction::triggered, this, [this, run = std::move(run)] {
            if (const std::optional<Site> shown = site()) {
                run(*shown);
            }
        });
        return action;
    };
    QAction *settings = add(QStringLiteral("siteSettings"), QStringLiteral("Site Settings…"),
                            QStringLiteral("gearshape"), [this](const Site &shown) {
                                // The record shown now is the one the sheet expects to find unchanged when it
                                // saves.
                                auto *sheet = new SiteConfigurationSheet(m_context, shown, this);
                                sheet->setAttribute(Qt::WA_DeleteOnClose);
                                sheet->open();
                            });
    menu->addSeparator();
    add(QStringLiteral("openTerminal"), QStringLiteral("Open in Terminal"), QStringLiteral("terminal"),
        [this](const Site &shown) { m_context.projects->openTerminal(shown, false); });
    add(QStringLiteral("openTinker"), QStringLiteral("Open Tinker"), QStringLiteral("terminal"),
        [this](const Site &shown) { m_context.projects->openTerminal(shown, true); });
    add(QStringLiteral("openEditor"), QStringLiteral("Open in Editor"),
        QStringLiteral("chevron.left.forwardslash.chevron.right"),
        [this](const Site &shown) { m_context.projects->openEditor(shown); });
    add(QStringLiteral("showInFileManager"), QStringLiteral("Show in File Manager"), QStringLiteral("folder"),
        [this](const Site &shown) {
            SiteActions::openWithDesktop(m_context.viewState, QUrl::fromLocalFile(shown.path));
        });
    menu->addSeparator();
    add(QStringLiteral("shareSite"), QStringLiteral("Share…"), QStringLiteral("square.and.arrow.up"),
        [this](const Site &shown) {
            auto *sheet = new SiteSharingView(m_context, shown.id, this);
            sheet->setAttribute(Qt::WA_DeleteOnClose);
            sheet->open();
        });
    add(QStringLiteral("showCertificate"), QStringLiteral("Certificate…"), QStringLiteral("lock.fill"),
        [this](const Site &shown) {
            auto *sheet = new SiteCertificateSheet(m_context, shown, this);
            sheet->setAttribute(Qt::WA_DeleteOnClose);
            sheet->open();
        });
    menu->addSeparator();
    add(QStringLiteral("exportManifest"), QStringLiteral("Export kiv.json"),
        QStringLiteral("square.and.arrow.up"), [this](const Site &) { exportManifest(); });
    QAction *import =
        add(QStringLiteral("importManifest"), QStringLiteral("Import kiv.json…"),
            QStringLiteral("square.and.arrow.down"), [this](const Site &) { importManifest(); });
    menu->addSeparator();
    QAction *favorite = add(QStringLiteral("toggleFavorite"), QStringLiteral("Favorite"),
                            QStringLiteral("star.fill"), [this](const Site &shown) {
                                m_context.runner->launch(m_context.runner,
                                                         m_context.sites->toggleFavoriteInBackground(shown));
                            });
    connect(menu, &QMenu::aboutToShow, this, [this, menu] {
        const std::optional<Site> shown = site();
        for (QAction *action : menu->actions()) {
            if (action->objectName() == QLatin1String("toggleFavorite")) {
                action->setText(shown && shown->isFavorite ? QStringLiteral("Remove from Favorites")
                                                           : QStringLiteral("Add to Favorites"));
            } else if (action->objectName() == QLatin1String("openTinker")) {
                action->setVisible(shown && shown->kind == SiteKind::laravel);
            }
        }
    });
    m_editingActions = {settings, import, favorite};
    button->setMenu(menu);
    return button;
}

void SiteDetail::setSite(std::optional<QUuid> site)
{
    if (site != m_site) {
        m_site = site;
        // The preview flag is view state of the site shown: another site starts collapsed.
        m_preview->setExpanded(false);
    }
    refresh();
}

std::optional<Site> SiteDetail::site() const
{
    if (!m_site) {
        return std::nullopt;
    }
    for (const Site &stored : m_context.sites->sites()) {
        if (stored.id == *m_site) {
            return stored;
        }
    }
    return std::nullopt;
}

void SiteDetail::refresh()
{
    const std::optional<Site> shown = site();
    if (!shown) {
        return;
    }
    const SiteState state = m_context.sites->state(*shown);
    const bool busy = m_context.siteSettings->busySites().contains(shown->id);
    const bool starting = state.phase() == SiteState::Phase::starting;
    showSymbol(m_symbol, symbol(shown->kind), Spacing::headingSymbolSize);
    m_name->setFullText(shown->name);
    m_kind->setText(m_context.sites->frameworkLabel(*shown));
    m_state->setLabel(state.label());
    m_state->setActive(state.isRunning());
    m_startStop->setText(state.isRunning() || starting ? QStringLiteral("Stop") : QStringLiteral("Start"));
    m_startStop->setIcon(Symbols::icon(state.isRunning() || starting ? QStringLiteral("stop.fill")
                                                                     : QStringLiteral("play.fill")));
    m_startStop->setEnabled(!busy);
    m_open->setEnabled(state.isRunning());
    // Each of these saves the site list, which this version may not change when it refuses to.
    const bool changeable = !m_context.sites->changesRefusal();
    for (QAction *action : m_editingActions) {
        action->setEnabled(changeable);
    }
    m_failure->setMessage(state.error());
    m_busy->setText(busy ? QStringLiteral("Applying changes…")
                         : (starting ? QStringLiteral("Starting…") : QString()));
    m_preview->show(state.isRunning(), SiteActions::address(m_context.localRouting, *shown));
    m_addresses->show(*shown);
    m_runtimes->show(*shown);
    m_facts->show(*shown);
    m_services->show(*shown);
    m_tasks->show(*shown);
}

void SiteDetail::reloadManifestCards()
{
    m_facts->reload();
    m_services->reload();
}

void SiteDetail::exportManifest()
{
    const std::optional<Site> shown = site();
    if (!shown) {
        return;
    }
    const QString file = ProjectManifest::file(shown->path);
    try {
        // The services and environment entries the project declares travel along.
        const ProjectManifest manifest = entryExists(file)
                                             ? ProjectManifest::read(file).updatingSite(*shown, std::nullopt)
                                             : ProjectManifest::fromSite(*shown, {}, {}, false);
        manifest.exportTo(file);
        m_context.runner->record(
            QStringLiteral("Exported %1 for %2").arg(QFileInfo(file).fileName(), shown->name), false);
        reloadManifestCards();
    } catch (...) {
        const QString sentence = errorReply(std::current_exception()).sentence;
        m_context.runner->setError(sentence);
        m_context.runner->record(
            QStringLiteral("Exported %1 for %2: %3").arg(QFileInfo(file).fileName(), shown->name, sentence),
            true);
    }
}

void SiteDetail::importManifest()
{
    const std::optional<Site> shown = site();
    if (!shown) {
        return;
    }
    const FileRequest request{
        .kind = FileRequest::Kind::openFile,
        .prompt = QStringLiteral("Review Configuration"),
        .message =
            QStringLiteral("Choose a kiv.json file. Review the changes before applying them to this site."),
        .startFolder = shown->path,
        .filter = QStringLiteral("JSON files (*.json)"),
    };
    QPointer<SiteDetail> self(this);
    const Site reviewedFrom = *shown;
    FileDialogs::choose(this, request, [self, reviewedFrom](std::optional<QString> file) {
        if (!self || !file) {
            return;
        }
        const SitesContext &context = self->m_context;
        try {
            const ProjectManifest manifest = ProjectManifest::read(*file);
            // The review refuses what would collide with other sites; its result is not used here.
            ProjectManifestImport::reviewedSite(*context.sites, manifest, reviewedFrom);
            if (manifest.changes(reviewedFrom).empty()) {
                // The file was read afresh: the cards read it again rather than keep what an
                // older version of it said.
                self->reloadManifestCards();
                MessageBoxes::inform(self, QStringLiteral("The configuration already matches."),
                                     QStringLiteral("No site settings need to change."));
                return;
            }
            auto *sheet = new ManifestImportSheet(context, reviewedFrom, manifest, self);
            sheet->setAttribute(Qt::WA_DeleteOnClose);
            connect(sheet, &QDialog::accepted, self, [self] {
                if (self) {
                    self->reloadManifestCards();
                }
            });
            sheet->open();
        } catch (...) {
            context.runner->setError(errorReply(std::current_exception()).sentence);
        }
    });
}

} // namespace kiv
