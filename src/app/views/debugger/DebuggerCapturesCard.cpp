#include "app/views/debugger/DebuggerCapturesCard.h"

#include <chrono>

#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "app/model/AppProjects.h"
#include "app/model/BackgroundTask.h"
#include "app/model/OperationRunner.h"
#include "app/support/BusyLine.h"
#include "app/support/FileDialogs.h"
#include "app/support/LayoutRows.h"
#include "app/support/SecondaryText.h"
#include "app/support/SymbolLine.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/views/profiles/InspectorProfileExplorer.h"
#include "app/views/sites/SiteActions.h"
#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/profiling/InspectorCaptureCatalog.h"
#include "core/profiling/InspectorProfiler.h"
#include "core/sites/SiteManager.h"

namespace kiv {

namespace {

using namespace std::chrono_literals;

constexpr auto followInterval = 2s;

} // namespace

DebuggerCapturesCard::DebuggerCapturesCard(DebuggerPageContext context, QWidget *parent)
    : KIVCard(QStringLiteral("Captures"), parent)
    , m_context(context)
    , m_captureCatalog(std::make_shared<InspectorCaptureCatalog>())
    , m_followTask(std::make_unique<BackgroundTask>())
    , m_profileLoadTask(std::make_unique<BackgroundTask>())
{
    m_followTimer = new QTimer(this);
    m_followTimer->setSingleShot(true);
    m_followTimer->setInterval(followInterval);
    connect(m_followTimer, &QTimer::timeout, this, &DebuggerCapturesCard::resumeFollowing);
    setObjectName(QStringLiteral("capturesCard"));
    addWidget(
        secondaryText(QStringLiteral("Open a Cachegrind capture to compare function time, self cost and call "
                                     "counts. Compressed .gz captures are supported up to 32 MB expanded."),
                      this, false));
    auto *actions = new QHBoxLayout;
    auto *open = new QPushButton(Symbols::icon(QStringLiteral("doc.badge.magnifyingglass")),
                                 QStringLiteral("Open Capture…"), this);
    open->setObjectName(QStringLiteral("openCapture"));
    auto *choose = new QPushButton(Symbols::icon(QStringLiteral("folder")),
                                   QStringLiteral("Choose Capture Folder…"), this);
    choose->setObjectName(QStringLiteral("chooseCaptureFolder"));
    m_refresh = new QPushButton(QStringLiteral("Refresh"), this);
    m_refresh->setObjectName(QStringLiteral("refreshCaptures"));
    actions->addWidget(open);
    actions->addWidget(choose);
    actions->addStretch();
    actions->addWidget(m_refresh);
    addLayout(actions);
    m_folderLabel = secondaryText(QString(), this, true);
    m_folderLabel->setObjectName(QStringLiteral("captureFolder"));
    m_folderLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_folderLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    addWidget(m_folderLabel);
    m_rows = new QWidget(this);
    m_rowsLayout = new QVBoxLayout(m_rows);
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    addWidget(m_rows);
    m_emptyText = secondaryText(QString(), this, false);
    m_emptyText->setObjectName(QStringLiteral("capturesEmpty"));
    addWidget(m_emptyText);
    m_busy = new BusyLine(this);
    m_busy->setObjectName(QStringLiteral("readingCapture"));
    addWidget(m_busy);
    auto *slot = new QWidget(this);
    m_explorerSlot = new QVBoxLayout(slot);
    m_explorerSlot->setContentsMargins(0, 0, 0, 0);
    addWidget(slot);

    connect(open, &QPushButton::clicked, this, [this] { chooseProfile(); });
    connect(choose, &QPushButton::clicked, this, [this] { chooseProfileFolder(); });
    connect(m_refresh, &QPushButton::clicked, this, [this] {
        if (m_profilesDirectory) {
            m_context.runner->launch(this, refreshCaptureFolder(*m_profilesDirectory));
        }
    });
    rebuildRows();
}

DebuggerCapturesCard::~DebuggerCapturesCard()
{
    // No late result may reach a card that is gone.
    m_profileLoadID.reset();
    m_profileLoadTask->cancel();
    m_followTask->cancel();
}

void DebuggerCapturesCard::setSite(const std::optional<Site> &site)
{
    m_site = site;
    restartFollowing();
}

void DebuggerCapturesCard::setFollowing(bool following)
{
    if (m_following != following) {
        m_following = following;
        Q_EMIT followingChanged();
        rebuildRows();
    }
    restartFollowing();
}

void DebuggerCapturesCard::restartFollowing()
{
    const QString identity =
        (m_site ? m_site->id.toString(QUuid::WithoutBraces).toUpper() : QStringLiteral("none")) +
        QLatin1Char('-') + (m_following ? QStringLiteral("true") : QStringLiteral("false"));
    if (identity == m_followIdentity) {
        return;
    }
    m_followIdentity = identity;
    m_followTimer->stop();
    m_followTask->cancel();
    if (!m_following || !m_site) {
        return;
    }
    m_profilesDirectory = m_context.sites->profileDirectory(*m_site);
    m_profiles.clear();
    m_loadedCaptureFingerprint.reset();
    m_profilePath.reset();
    delete m_explorer;
    m_explorer = nullptr;
    rebuildRows();
    if (!m_followPaused) {
        resumeFollowing();
    }
}

void DebuggerCapturesCard::resumeFollowing()
{
    if (m_following && m_site) {
        m_followTask->replace([this](CancellationToken cancel) { return follow(std::move(cancel)); });
    }
}

QCoro::Task<> DebuggerCapturesCard::follow(CancellationToken cancel)
{
    QPointer<DebuggerCapturesCard> self(this);
    co_await refreshSiteCaptures(cancel);
    if (self && !cancel.isCancelled() && !m_followPaused) {
        m_followTimer->start(); // the next look comes two seconds after this one ended
    }
}

void DebuggerCapturesCard::showEvent(QShowEvent *event)
{
    KIVCard::showEvent(event);
    if (m_followPaused) {
        // Back on screen: look at once, keeping the list and the profile shown.
        m_followPaused = false;
        resumeFollowing();
    }
}

void DebuggerCapturesCard::hideEvent(QHideEvent *event)
{
    KIVCard::hideEvent(event);
    m_followPaused = true;
    m_followTimer->stop();
    m_followTask->cancel();
}

QCoro::Task<> DebuggerCapturesCard::refreshSiteCaptures(CancellationToken cancel)
{
    if (!m_following || !m_profilesDirectory || m_isLoadingProfile) {
        co_return;
    }
    QPointer<DebuggerCapturesCard> self(this);
    const QString folder = *m_profilesDirectory;
    std::shared_ptr<InspectorCaptureCatalog> catalog = m_captureCatalog;
    // The listing shares the catalogue, so a card closed meanwhile leaves it nothing freed.
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    auto list = [catalog, folder, cancel] { return catalog->files(folder, cancel); };
    std::vector<InspectorCaptureFile> listing;
    try {
        listing = co_await runInBackground(std::move(list));
    } catch (const CancellationError &) {
        co_return;
    } catch (const std::exception &error) {
        if (self && !cancel.isCancelled()) {
            Q_EMIT errorReported(describeError(error));
        }
        co_return;
    }
    if (!self || cancel.isCancelled() || !m_following || m_profilesDirectory != folder) {
        co_return;
    }
    std::vector<QString> paths;
    std::set<QString> completed;
    for (const InspectorCaptureFile &file : listing) {
        paths.push_back(file.path);
        if (file.isComplete) {
            completed.insert(file.path);
        }
    }
    if (paths != m_profiles || completed != m_completedCapturePaths) {
        m_profiles = std::move(paths);
        m_completedCapturePaths = std::move(completed);
        rebuildRows();
    }
    const auto newest = std::find_if(listing.begin(), listing.end(),
                                     [](const InspectorCaptureFile &file) { return file.isComplete; });
    if (newest == listing.end() || m_loadedCaptureFingerprint == newest->fingerprint) {
        co_return;
    }
    const InspectorCaptureFile entry = *newest;
    co_await loadProfile(entry.path, true, cancel);
    if (!self || cancel.isCancelled()) {
        co_return;
    }
    if (m_profilePath == entry.path) {
        m_loadedCaptureFingerprint = entry.fingerprint;
    }
}

QCoro::Task<> DebuggerCapturesCard::refreshCaptureFolder(QString folder)
{
    QPointer<DebuggerCapturesCard> self(this);
    std::shared_ptr<InspectorCaptureCatalog> catalog = m_captureCatalog;
    auto list = [catalog, folder] { return catalog->files(folder); };
    std::vector<InspectorCaptureFile> listing;
    try {
        listing = co_await runInBackground(std::move(list));
    } catch (const std::exception &error) {
        if (self) {
            Q_EMIT errorReported(describeError(error));
        }
        co_return;
    }
    if (!self || m_profilesDirectory != folder) {
        co_return;
    }
    std::vector<QString> paths;
    std::set<QString> completed;
    for (const InspectorCaptureFile &file : listing) {
        paths.push_back(file.path);
        if (file.isComplete) {
            completed.insert(file.path);
        }
    }
    m_profiles = std::move(paths);
    m_completedCapturePaths = std::move(completed);
    rebuildRows();
}

void DebuggerCapturesCard::openProfile(const QString &path)
{
    m_profileLoadTask->replace(
        [this, path](CancellationToken cancel) { return loadProfile(path, false, std::move(cancel)); });
}

QCoro::Task<> DebuggerCapturesCard::loadProfile(QString path, bool silently, CancellationToken cancel)
{
    QPointer<DebuggerCapturesCard> self(this);
    const QUuid token = QUuid::createUuid();
    m_profileLoadID = token;
    m_isLoadingProfile = true;
    m_busy->setText(QStringLiteral("Reading capture…"));
    try {
        InspectorProfile read = co_await InspectorProfiler::read(path, cancel);
        if (self && !cancel.isCancelled() && m_profileLoadID == token) {
            showProfile(std::make_shared<const InspectorProfile>(std::move(read)), path);
            if (!silently) {
                Q_EMIT errorReported(std::nullopt);
            }
        }
    } catch (const CancellationError &) {
    } catch (const std::exception &error) {
        if (self && !cancel.isCancelled() && m_profileLoadID == token) {
            Q_EMIT errorReported(describeError(error));
        }
    }
    if (self && m_profileLoadID == token) {
        m_isLoadingProfile = false;
        m_busy->setText(QString());
    }
}

void DebuggerCapturesCard::showProfile(std::shared_ptr<const InspectorProfile> profile, const QString &path)
{
    m_profilePath = path;
    delete m_explorer;
    std::optional<QString> project;
    if (m_site) {
        project = m_site->path;
    }
    m_explorer = new InspectorProfileExplorer(*m_context.runner, *m_context.projects, std::move(profile),
                                              path, project, this);
    m_explorerSlot->addWidget(m_explorer);
    Q_EMIT profileShown();
}

void DebuggerCapturesCard::chooseProfile()
{
    const FileRequest request{.kind = FileRequest::Kind::openFile,
                              .prompt = QStringLiteral("Inspect Capture"),
                              .message = QStringLiteral("Choose a Cachegrind capture."),
                              .startFolder = m_profilesDirectory.value_or(QDir::homePath())};
    QPointer<DebuggerCapturesCard> self(this);
    FileDialogs::choose(this, request, [self](std::optional<QString> path) {
        if (!self || !path) {
            return;
        }
        self->setFollowing(false);
        self->openProfile(*path);
    });
}

void DebuggerCapturesCard::chooseProfileFolder()
{
    const FileRequest request{.kind = FileRequest::Kind::folder,
                              .prompt = QStringLiteral("Choose Captures"),
                              .message = QStringLiteral("Choose a folder of Cachegrind captures."),
                              .startFolder = m_profilesDirectory.value_or(QDir::homePath())};
    QPointer<DebuggerCapturesCard> self(this);
    FileDialogs::choose(this, request, [self](std::optional<QString> path) {
        if (!self || !path) {
            return;
        }
        self->setFollowing(false);
        self->m_profilesDirectory = *path;
        self->rebuildRows();
        self->m_context.runner->launch(self.data(), self->refreshCaptureFolder(*path));
    });
}

bool DebuggerCapturesCard::isRecording(const QString &path) const
{
    return m_following && !m_completedCapturePaths.contains(path);
}

void DebuggerCapturesCard::rebuildRows()
{
    m_refresh->setVisible(m_profilesDirectory.has_value());
    m_folderLabel->setVisible(m_profilesDirectory.has_value());
    m_folderLabel->setText(m_profilesDirectory.value_or(QString()));
    removeRows(m_rowsLayout);
    const std::size_t shown = std::min<std::size_t>(m_profiles.size(), listedCaptures);
    for (std::size_t position = 0; position < shown; ++position) {
        const QString path = m_profiles[position];
        const bool recording = isRecording(path);
        auto *row = new QWidget(m_rows);
        row->setObjectName(QStringLiteral("captureRow"));
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *symbol = smallSymbol(QStringLiteral("doc.text"), row);
        auto *name = plainLabel(QFileInfo(path).fileName(), row);
        name->setObjectName(QStringLiteral("captureName"));
        name->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        layout->addWidget(symbol);
        layout->addWidget(name);
        layout->addStretch();
        if (recording) {
            layout->addWidget(secondaryText(QStringLiteral("Recording…"), row, true));
        }
        auto *inspect = new QPushButton(QStringLiteral("Inspect"), row);
        inspect->setObjectName(QStringLiteral("inspectCapture"));
        inspect->setAccessibleName(QStringLiteral("Inspect ") + name->text());
        inspect->setEnabled(!recording);
        auto *external = new QPushButton(QStringLiteral("Open Externally"), row);
        external->setObjectName(QStringLiteral("openCaptureExternally"));
        auto *reveal = new QPushButton(QStringLiteral("Show in Folder"), row);
        reveal->setObjectName(QStringLiteral("showCaptureInFolder"));
        layout->addWidget(inspect);
        layout->addWidget(external);
        layout->addWidget(reveal);
        connect(inspect, &QPushButton::clicked, this, [this, path] { openProfile(path); });
        connect(external, &QPushButton::clicked, this, [this, path] {
            SiteActions::openWithDesktop(m_context.viewState, QUrl::fromLocalFile(path));
        });
        connect(reveal, &QPushButton::clicked, this, [this, path] {
            SiteActions::openWithDesktop(m_context.viewState,
                                         QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
        });
        m_rowsLayout->addWidget(row);
    }
    m_emptyText->setVisible(m_profiles.empty());
    m_emptyText->setText(m_following ? QStringLiteral("No captured requests yet. Open Profile Request after "
                                                      "enabling profiling.")
                                     : QStringLiteral("No profiling files selected."));
}

} // namespace kiv
