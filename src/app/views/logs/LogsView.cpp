#include "app/views/logs/LogsView.h"

#include <QAction>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>

#include "app/model/AppProjects.h"
#include "app/model/AppViewState.h"
#include "app/model/OperationRunner.h"
#include "app/support/ElidedLabel.h"
#include "app/support/EmptyPanel.h"
#include "app/support/ErrorLine.h"
#include "app/support/FileDialogs.h"
#include "app/support/PickerItems.h"
#include "app/support/ProjectHandoff.h"
#include "app/support/SearchToolBar.h"
#include "app/support/SourcePickerRow.h"
#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/logs/InspectorLogDetailView.h"
#include "app/views/logs/LogEntryListModel.h"
#include "app/views/logs/LogEntryRowDelegate.h"
#include "core/foundation/BackgroundWork.h"
#include "core/foundation/KIVError.h"
#include "core/inspector/InspectorLogReader.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sites/SiteManager.h"

namespace kiv {

namespace {

using namespace std::chrono_literals;

constexpr auto discoveryInterval = 5s;
constexpr auto liveInterval = 2s;

enum ContentPage
{
    noSourcesPage,
    noEntriesPage,
    entriesPage,
};

QString countText(std::size_t count)
{
    return count == 1 ? QStringLiteral("1 entry") : QString::number(count) + QStringLiteral(" entries");
}

} // namespace

LogsView::LogsView(Context context, QWidget *parent)
    : QWidget(parent)
    , m_context(context)
    , m_reader(std::make_shared<InspectorLogReader>(readBytes))
    , m_entries(new LogEntryListModel(this))
    , m_discoveryTimer(new QTimer(this))
    , m_liveTimer(new QTimer(this))
{
    setObjectName(QStringLiteral("logsPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    makeToolBar();
    layout->addWidget(makeHeader());
    m_errorLine = new ErrorLine(this);
    m_errorLine->setObjectName(QStringLiteral("logError"));
    m_errorLine->setContentsMargins(Spacing::groupStep, 0, Spacing::groupStep, Spacing::cardPadding);
    layout->addWidget(m_errorLine);
    layout->addWidget(makeContent(), 1);
    layout->addWidget(makeFooter());

    m_discoveryTimer->setInterval(discoveryInterval);
    connect(m_discoveryTimer, &QTimer::timeout, this, &LogsView::discover);
    m_liveTimer->setInterval(liveInterval);
    connect(m_liveTimer, &QTimer::timeout, this, [this] { refresh(false); });
    // A change of the sites, their drivers or the services rediscovers at once.
    connect(m_context.sites, &SiteManager::changed, this, &LogsView::discover);
    connect(m_context.services, &ServiceManager::changed, this, &LogsView::discover);
    m_discoveryTimer->start();
    discover();
    refresh(true);
    // Another page's "Show Log" opens this page on that log.
    connect(m_context.viewState, &AppViewState::changed, this, &LogsView::showAskedLog);
    showAskedLog();
    showState();
}

LogsView::~LogsView()
{
    m_filterCancel.cancel();
}

void LogsView::makeToolBar()
{
    auto *bar = new SearchToolBar(QStringLiteral("logsToolBar"), this);
    QAction *open = bar->addAction(Symbols::icon(QStringLiteral("folder")), QStringLiteral("Open Log File…"));
    open->setObjectName(QStringLiteral("openLogFile"));
    open->setShortcut(QKeySequence::Open);
    open->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(open);
    connect(open, &QAction::triggered, this, &LogsView::chooseFile);
    m_refresh = bar->addAction(Symbols::icon(QStringLiteral("arrow.clockwise")), QStringLiteral("Refresh"));
    m_refresh->setObjectName(QStringLiteral("refreshLog"));
    m_refresh->setShortcut(QKeySequence::Refresh);
    m_refresh->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(m_refresh);
    connect(m_refresh, &QAction::triggered, this, [this] { refresh(true); });
    m_reveal = bar->addAction(Symbols::icon(QStringLiteral("arrow.up.right.square")),
                              QStringLiteral("Show in File Manager"));
    m_reveal->setObjectName(QStringLiteral("showLogInFileManager"));
    connect(m_reveal, &QAction::triggered, this, [this] {
        if (const std::optional<QString> path = selectedSourcePath()) {
            ProjectHandoff::showInFileManager(*path);
        }
    });
    m_search = bar->addSearchField(QStringLiteral("logSearch"), QStringLiteral("Search log entries"));
    connect(m_search, &QLineEdit::textChanged, this, &LogsView::startFilter);
    layout()->addWidget(bar);
}

QWidget *LogsView::makeHeader()
{
    auto *header = new SourcePickerRow(this);
    QHBoxLayout *row = header->row();
    auto *label = plainLabel(QStringLiteral("Log"), header);
    row->addWidget(label);
    m_source = header->addPicker(QStringLiteral("logSource"), QStringLiteral("Log"),
                                 Spacing::logsSourcePickerWidest);
    m_source->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_source->setEnabled(false); // nothing to choose until a source is found or opened
    label->setBuddy(m_source);
    row->addStretch(1);
    m_level = header->addPicker(QStringLiteral("levelPicker"), QStringLiteral("Level"),
                                Spacing::logsLevelPickerWidth);
    m_level->setFixedWidth(Spacing::logsLevelPickerWidth);
    m_level->addItem(LogEntryListModel::allLevels, LogEntryListModel::allLevels);
    m_live = new QCheckBox(QStringLiteral("Live"), header);
    m_live->setObjectName(QStringLiteral("liveSwitch"));
    m_live->setChecked(true);
    row->addWidget(m_live);
    connect(m_source, &QComboBox::activated, this, [this](int index) {
        m_selectedPath = m_source->itemData(index).toString();
        sourceChosen();
    });
    connect(m_level, &QComboBox::currentIndexChanged, this, &LogsView::startFilter);
    connect(m_live, &QCheckBox::toggled, this, [this] {
        // Switching Live on or off reads at once; on, it then checks every 2 seconds.
        refresh(true);
        if (m_live->isChecked() && selectedSourcePath() && !m_readingPaused) {
            m_liveTimer->start();
        } else {
            m_liveTimer->stop();
        }
    });
    return header;
}

QWidget *LogsView::makeContent()
{
    m_content = new QStackedWidget(this);
    auto *noSources = new QWidget(m_content);
    auto *noSourcesLayout = new QVBoxLayout(noSources);
    noSourcesLayout->setSpacing(Spacing::emptyPanelSpacing);
    auto *panel = new EmptyPanel(
        QStringLiteral("doc.text.magnifyingglass"), QStringLiteral("A clearer view of your logs"),
        QStringLiteral("Site, application and service logs appear here. You can also open "
                       "any local log file."),
        noSources);
    panel->setObjectName(QStringLiteral("noLogSources"));
    noSourcesLayout->addWidget(panel);
    auto *open =
        new QPushButton(Symbols::icon(QStringLiteral("folder")), QStringLiteral("Open Log File…"), noSources);
    open->setObjectName(QStringLiteral("openLogFileButton"));
    open->setDefault(true);
    connect(open, &QPushButton::clicked, this, &LogsView::chooseFile);
    noSourcesLayout->addWidget(open, 0, Qt::AlignHCenter);
    noSourcesLayout->addStretch(1);
    m_content->addWidget(noSources);

    m_noEntries = new EmptyPanel(QStringLiteral("text.alignleft"), {}, {}, m_content);
    m_noEntries->setObjectName(QStringLiteral("noLogEntries"));
    m_content->addWidget(m_noEntries);

    auto *split = new QSplitter(m_content);
    split->setObjectName(QStringLiteral("logsSplitter"));
    split->setChildrenCollapsible(false);
    m_list = new QListView(split);
    m_list->setObjectName(QStringLiteral("logEntries"));
    m_list->setAccessibleName(QStringLiteral("Log entries"));
    m_list->setModel(m_entries);
    m_list->setItemDelegate(new LogEntryRowDelegate(m_list));
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setMinimumWidth(Spacing::logsListNarrowest);
    m_list->setMaximumWidth(Spacing::logsListWidest);
    m_list->setSpacing(Spacing::lineStep);
    split->addWidget(m_list);
    m_detailStack = new QStackedWidget(split);
    m_detailStack->setMinimumWidth(Spacing::browserDetailNarrowest);
    auto *none = new EmptyPanel(QStringLiteral("text.magnifyingglass"), QStringLiteral("Select an entry"),
                                QStringLiteral("Read the full message and its stack trace."), m_detailStack);
    none->setObjectName(QStringLiteral("noLogEntrySelected"));
    m_detailStack->addWidget(none);
    m_detail = new InspectorLogDetailView(m_context.runner->reporter(), m_detailStack);
    m_detailStack->addWidget(m_detail);
    split->addWidget(m_detailStack);
    split->setStretchFactor(1, 1);
    split->setSizes({Spacing::logsListIdeal, 600});
    m_content->addWidget(split);
    connect(m_list->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex &current) {
                if (current.isValid()) {
                    m_selectedEntry = current.data(LogEntryListModel::idRole).toLongLong();
                    showSelection();
                }
            });
    connect(m_detail, &InspectorLogDetailView::openSourceRequested, this,
            [this](const InspectorSourceLocation &location) {
                m_context.projects->openSource(location.file, static_cast<int>(location.line));
            });
    return m_content;
}

QWidget *LogsView::makeFooter()
{
    auto *footer = new QWidget(this);
    auto *row = new QHBoxLayout(footer);
    row->setContentsMargins(Spacing::cardPadding, Spacing::cardPadding, Spacing::cardPadding,
                            Spacing::cardPadding);
    m_path = new ElidedLabel(footer);
    m_path->setObjectName(QStringLiteral("logPath"));
    m_truncated = plainLabel(QStringLiteral("Latest 500 KB"), footer);
    m_truncated->setObjectName(QStringLiteral("logTruncated"));
    m_count = plainLabel(footer);
    m_count->setObjectName(QStringLiteral("logCount"));
    for (QLabel *label : std::initializer_list<QLabel *>{m_path, m_truncated, m_count}) {
        label->setFont(TextStyles::caption(font()));
        TextStyles::makeSecondary(label);
    }
    m_path->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(m_path, 1);
    row->addWidget(m_truncated);
    row->addWidget(m_count);
    return footer;
}

std::optional<QString> LogsView::selectedSourcePath() const
{
    if (m_sources.empty()) {
        return std::nullopt;
    }
    for (const LogSource &source : m_sources) {
        if (source.path == m_selectedPath) {
            return source.path;
        }
    }
    return m_sources.front().path;
}

void LogsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_readingPaused) {
        return;
    }
    // Back on screen: what changed meanwhile is read at once, then followed again.
    m_readingPaused = false;
    m_discoveryTimer->start();
    discover();
    refresh(false);
    if (m_live->isChecked() && selectedSourcePath()) {
        m_liveTimer->start();
    }
}

void LogsView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_readingPaused = true;
    m_discoveryTimer->stop();
    m_liveTimer->stop();
}

void LogsView::discover()
{
    if (m_readingPaused) {
        return;
    }
    m_context.runner->launch(
        this, runDiscovery(LogSources::explicitSources(*m_context.sites, *m_context.services, m_opened),
                           LogSources::directories(*m_context.sites), ++m_discoveryRun));
}

QCoro::Task<> LogsView::runDiscovery(std::vector<LogSource> explicitSources,
                                     std::vector<LogSource> directories, std::uint64_t run)
{
    QPointer<LogsView> self(this);
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    auto work = [explicitSources = std::move(explicitSources), directories = std::move(directories)] {
        return LogSources::discover(explicitSources, directories);
    };
    std::vector<LogSource> found = co_await runInBackground(std::move(work));
    if (!self || run != m_discoveryRun || found == m_sources) {
        co_return;
    }
    m_sources = std::move(found);
    std::vector<PickerItem> items;
    items.reserve(m_sources.size());
    for (const LogSource &source : m_sources) {
        items.push_back({source.label, source.path});
    }
    {
        const QSignalBlocker quiet(m_source);
        const std::optional<QString> path = selectedSourcePath();
        updatePickerItems(m_source, items, path ? QVariant(*path) : QVariant());
    }
    sourceChosen();
}

void LogsView::sourceChosen()
{
    const std::optional<QString> path = selectedSourcePath();
    m_source->setEnabled(m_source->count() > 0);
    m_source->setCurrentIndex(path ? m_source->findData(*path) : -1);
    if (path == m_shownPath) {
        showState();
        return;
    }
    m_shownPath = path;
    m_selectedEntry.reset();
    refresh(true);
    if (m_live->isChecked() && path && !m_readingPaused) {
        m_liveTimer->start(); // restarted, so the first check comes 2 seconds after this read
    } else {
        m_liveTimer->stop();
    }
    showSelection();
    showState();
}

void LogsView::refresh(bool force)
{
    const std::optional<QString> path = selectedSourcePath();
    if (!path) {
        m_snapshot = {};
        m_snapshotRevision = QUuid::createUuid();
        m_error.reset();
        applySnapshot({}, QUuid::createUuid());
        return;
    }
    m_refreshID = QUuid::createUuid();
    m_context.runner->launch(this, read(*path, force, m_refreshID));
}

QCoro::Task<> LogsView::read(QString path, bool force, QUuid refresh)
{
    QPointer<LogsView> self(this);
    std::shared_ptr<InspectorLogReader> reader = m_reader;
    std::optional<QString> failure;
    try {
        // Made before it is awaited: no temporaries inside the co_await expression (see filter()).
        QCoro::Task<std::optional<InspectorLogSnapshot>> reading =
            InspectorLogReader::readIfChangedInBackground(reader, path, force);
        co_await std::move(reading);
    } catch (const std::exception &error) {
        failure = describeError(error);
    }
    // Only the newest refresh of the source still shown may change the page.
    if (!self || refresh != m_refreshID || selectedSourcePath() != path) {
        co_return;
    }
    m_error = failure;
    if (!failure) {
        if (const std::optional<InspectorLogReader::Update> update = reader->current();
            update && update->generation != m_snapshotRevision) {
            applySnapshot(update->snapshot, update->generation);
            co_return;
        }
    }
    showState();
}

void LogsView::applySnapshot(InspectorLogSnapshot snapshot, QUuid generation)
{
    m_snapshot = std::move(snapshot);
    m_snapshotRevision = generation;
    const QStringList levels = LogEntryListModel::levels(m_snapshot.entries);
    const QString chosen = m_level->currentText();
    std::vector<PickerItem> items;
    items.reserve(static_cast<std::size_t>(levels.size()));
    for (const QString &level : levels) {
        items.push_back({level, level});
    }
    {
        const QSignalBlocker quiet(m_level);
        // A level the new read no longer has gives way to every level, so a level alone never
        // empties the list.
        updatePickerItems(m_level, items, levels.contains(chosen) ? chosen : levels.value(0));
    }
    if (m_selectedEntry &&
        std::none_of(m_snapshot.entries.begin(), m_snapshot.entries.end(),
                     [this](const InspectorLogEntry &entry) { return entry.id == *m_selectedEntry; })) {
        m_selectedEntry.reset();
    }
    startFilter();
    showState();
}

void LogsView::startFilter()
{
    m_filterCancel.cancel();
    m_filterCancel = CancellationToken();
    m_context.runner->launch(this, filter(m_snapshot.entries, m_level->currentText(), m_search->text(),
                                          ++m_filterRun, m_filterCancel));
}

QCoro::Task<> LogsView::filter(std::vector<InspectorLogEntry> entries, QString level, QString search,
                               std::uint64_t run, CancellationToken cancel)
{
    QPointer<LogsView> self(this);
    std::vector<InspectorLogEntry> kept;
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    auto work = [entries = std::move(entries), level, search, cancel] {
        return LogEntryListModel::filtered(entries, level, search, cancel);
    };
    try {
        kept = co_await runInBackground(std::move(work));
    } catch (...) {
        co_return; // superseded by a newer filter
    }
    if (!self || cancel.isCancelled() || run != m_filterRun) {
        co_return;
    }
    m_entries->setEntries(std::move(kept));
    showSelection();
    showState();
}

void LogsView::chooseFile()
{
    FileRequest request;
    request.kind = FileRequest::Kind::openFile;
    request.prompt = QStringLiteral("Open Log");
    request.message = QStringLiteral("Open Log File");
    QPointer<LogsView> self(this);
    FileDialogs::choose(this, request, [self](std::optional<QString> path) {
        if (self && path && !path->isEmpty()) {
            self->showFile(*path);
        }
    });
}

void LogsView::showFile(const QString &path)
{
    const bool offered = std::any_of(m_sources.begin(), m_sources.end(),
                                     [&path](const LogSource &source) { return source.path == path; });
    if (!offered) {
        if (std::find(m_opened.begin(), m_opened.end(), path) == m_opened.end()) {
            m_opened.push_back(path);
        }
        m_sources.push_back({path, QFileInfo(path).fileName()});
        m_source->addItem(QFileInfo(path).fileName(), path);
    }
    m_selectedPath = path;
    sourceChosen();
    discover();
}

void LogsView::showAskedLog()
{
    if (const std::optional<QString> path = m_context.viewState->takeLogToShow()) {
        showFile(*path);
    }
}

void LogsView::showSelection()
{
    const std::optional<int> row = m_selectedEntry ? m_entries->row(*m_selectedEntry) : std::nullopt;
    if (!row) {
        // A hidden entry keeps its selection; it shows again when the filter lets it through.
        const QSignalBlocker quiet(m_list->selectionModel());
        m_list->selectionModel()->clear();
        m_detailStack->setCurrentIndex(0);
        return;
    }
    const QModelIndex index = m_entries->index(*row);
    if (m_list->currentIndex() != index) {
        const QSignalBlocker quiet(m_list->selectionModel());
        m_list->setCurrentIndex(index);
    }
    m_detail->setEntry(m_entries->entries()[static_cast<std::size_t>(*row)]);
    m_detailStack->setCurrentIndex(1);
}

void LogsView::showState()
{
    const std::optional<QString> path = selectedSourcePath();
    m_refresh->setEnabled(path.has_value());
    m_reveal->setEnabled(path.has_value());
    m_errorLine->setMessage(m_error);
    if (m_sources.empty()) {
        m_content->setCurrentIndex(noSourcesPage);
    } else if (m_entries->entries().empty()) {
        m_content->setCurrentIndex(noEntriesPage);
        if (m_search->text().isEmpty()) {
            m_noEntries->setTexts(QStringLiteral("No log entries yet"),
                                  QStringLiteral("Output will appear as your project or service runs."));
        } else {
            m_noEntries->setTexts(QStringLiteral("No matching entries"),
                                  QStringLiteral("Try another search or log level."));
        }
    } else {
        m_content->setCurrentIndex(entriesPage);
    }
    m_path->setFullText(path.value_or(QStringLiteral("Local files only")));
    m_truncated->setVisible(m_snapshot.truncated);
    m_count->setText(countText(m_entries->entries().size()));
}

} // namespace kiv
