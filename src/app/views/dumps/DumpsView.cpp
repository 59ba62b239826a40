#include "app/views/dumps/DumpsView.h"

#include <QAction>
#include <QBoxLayout>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolButton>

#include "app/model/AppProjects.h"
#include "app/model/OperationRunner.h"
#include "app/support/CopyButton.h"
#include "app/support/Divider.h"
#include "app/support/EmptyPanel.h"
#include "app/support/ErrorLine.h"
#include "app/support/MessageBoxes.h"
#include "app/support/PickerItems.h"
#include "app/support/ProjectHandoff.h"
#include "app/support/SearchToolBar.h"
#include "app/support/SecondaryText.h"
#include "app/support/SourcePickerRow.h"
#include "app/support/Spacing.h"
#include "app/support/StatusBadge.h"
#include "app/support/SymbolLine.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/dumps/BridgeSetupSheet.h"
#include "app/views/dumps/DumpEventListModel.h"
#include "app/views/dumps/DumpEventRowDelegate.h"
#include "app/views/dumps/InspectorDumpValueView.h"
#include "core/foundation/BackgroundWork.h"
#include "core/inspector/InspectorCapture.h"
#include "core/inspector/InspectorSourceLocation.h"

namespace kiv {

namespace {

constexpr int sourceRowHeight = 32;
constexpr int sourceButtonSize = 24;

QString statusText(const InspectorCapture &capture)
{
    if (capture.isStarting()) {
        return QStringLiteral("Starting");
    }
    if (capture.isListening() && capture.isPaused()) {
        return QStringLiteral("Paused");
    }
    if (capture.isListening()) {
        return QStringLiteral("Listening on ") + QString::number(capture.port());
    }
    return QStringLiteral("Capture stopped");
}

QString countText(int count)
{
    return count == 1 ? QStringLiteral("1 event") : QString::number(count) + QStringLiteral(" events");
}

QFrame *divider(QWidget *parent)
{
    auto *line = new Divider(parent);
    return line;
}

QString recoveryFolder(const InspectorCapture &capture)
{
    return capture.historyRecoveryURL();
}

QCoro::Task<> clearCapture(InspectorCapture *capture)
{
    co_await capture->clear();
}

} // namespace

DumpsView::DumpsView(Context context, QWidget *parent)
    : QWidget(parent)
    , m_context(context)
    , m_events(new DumpEventListModel(this))
{
    setObjectName(QStringLiteral("dumpsPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    makeToolBar();
    layout->addWidget(makeHeader());
    layout->addWidget(makeBanners());
    layout->addWidget(makeContent(), 1);
    layout->addWidget(makeFooter());

    connect(m_context.capture.get(), &InspectorCapture::changed, this, &DumpsView::followCapture);
    followCapture();
}

DumpsView::~DumpsView()
{
    m_cancel.cancel();
}

void DumpsView::makeToolBar()
{
    auto *bar = new SearchToolBar(QStringLiteral("dumpsToolBar"), this);
    m_listen = bar->addAction(QString());
    m_listen->setObjectName(QStringLiteral("toggleListening"));
    connect(m_listen, &QAction::triggered, this, [this] {
        if (m_context.capture->isListening()) {
            m_context.capture->stop();
        } else {
            m_context.capture->start();
        }
    });
    m_pause = bar->addAction(QString());
    m_pause->setObjectName(QStringLiteral("togglePause"));
    connect(m_pause, &QAction::triggered, this,
            [this] { m_context.capture->setPaused(!m_context.capture->isPaused()); });
    m_clear = bar->addAction(Symbols::icon(QStringLiteral("trash")), QStringLiteral("Clear History…"));
    m_clear->setObjectName(QStringLiteral("clearHistory"));
    connect(m_clear, &QAction::triggered, this, &DumpsView::confirmClearHistory);
    m_search = bar->addSearchField(QStringLiteral("dumpSearch"), QStringLiteral("Search captured values"));
    connect(m_search, &QLineEdit::textChanged, this, &DumpsView::followCapture);
    layout()->addWidget(bar);
}

QWidget *DumpsView::makeHeader()
{
    auto *header = new SourcePickerRow(this);
    QHBoxLayout *row = header->row();
    m_status = new StatusBadge({}, false, header);
    m_status->setObjectName(QStringLiteral("captureStatus"));
    row->addWidget(m_status);
    row->addStretch(1);
    m_project = header->addPicker(QStringLiteral("projectPicker"), QStringLiteral("Project"),
                                  Spacing::dumpsProjectPickerWidth);
    m_project->addItem(QString::fromLatin1(DumpEventFilter::allProjects),
                       QString::fromLatin1(DumpEventFilter::allProjects));
    m_kind = header->addPicker(QStringLiteral("kindPicker"), QStringLiteral("Event type"),
                               Spacing::dumpsKindPickerWidth);
    m_kind->setFixedWidth(Spacing::dumpsKindPickerWidth);
    for (const QString &kind : DumpEventFilter::kinds()) {
        m_kind->addItem(DumpEventFilter::shownKind(kind), kind);
    }
    auto *connectProject =
        new QPushButton(Symbols::icon(QStringLiteral("link")), QStringLiteral("Connect a Project…"), header);
    connectProject->setObjectName(QStringLiteral("connectProject"));
    connect(connectProject, &QPushButton::clicked, this, &DumpsView::openSetup);
    row->addWidget(connectProject);
    connect(m_project, &QComboBox::currentIndexChanged, this, &DumpsView::followCapture);
    connect(m_kind, &QComboBox::currentIndexChanged, this, &DumpsView::followCapture);
    return header;
}

QWidget *DumpsView::makeBanners()
{
    auto *banners = new QWidget(this);
    auto *stack = new QVBoxLayout(banners);
    stack->setContentsMargins(Spacing::cardPadding, 0, Spacing::cardPadding, 0);
    stack->setSpacing(Spacing::cardSpacing);

    m_scope = new QWidget(banners);
    auto *scopeRow = new QHBoxLayout(m_scope);
    scopeRow->setContentsMargins(0, 0, 0, 0);
    auto *scopeSymbol = smallSymbol(QStringLiteral("scope"), m_scope);
    scopeRow->addWidget(scopeSymbol);
    m_scopeText = secondaryLine(QString(), m_scope);
    m_scopeText->setObjectName(QStringLiteral("captureScope"));
    scopeRow->addWidget(m_scopeText, 1);
    auto *all = new QPushButton(QStringLiteral("Capture All Projects"), m_scope);
    all->setObjectName(QStringLiteral("captureAllProjects"));
    connect(all, &QPushButton::clicked, this, [this] { m_context.capture->setProjectScope(std::nullopt); });
    scopeRow->addWidget(all);
    stack->addWidget(m_scope);

    m_receiverError = new ErrorLine(banners);
    m_receiverError->setObjectName(QStringLiteral("receiverError"));
    stack->addWidget(m_receiverError);

    m_history = new QWidget(banners);
    auto *historyRow = new QHBoxLayout(m_history);
    historyRow->setContentsMargins(0, 0, 0, 0);
    m_historyError = new ErrorLine(m_history);
    m_historyError->setObjectName(QStringLiteral("historyError"));
    historyRow->addWidget(m_historyError, 1);
    m_showRecovery = new QPushButton(QStringLiteral("Show Recovery"), m_history);
    m_showRecovery->setObjectName(QStringLiteral("showRecovery"));
    connect(m_showRecovery, &QPushButton::clicked, this,
            [this] { ProjectHandoff::showInFileManager(recoveryFolder(*m_context.capture)); });
    historyRow->addWidget(m_showRecovery);
    stack->addWidget(m_history);
    return banners;
}

QWidget *DumpsView::makeContent()
{
    m_content = new QStackedWidget(this);
    auto *emptyPage = new QWidget(m_content);
    auto *emptyLayout = new QVBoxLayout(emptyPage);
    emptyLayout->setSpacing(Spacing::sectionStep);
    m_empty = new EmptyPanel(QStringLiteral("curlybraces"), {}, {}, emptyPage);
    m_empty->setObjectName(QStringLiteral("dumpsEmpty"));
    emptyLayout->addWidget(m_empty);
    m_emptyAction = new QPushButton(emptyPage);
    m_emptyAction->setObjectName(QStringLiteral("dumpsEmptyAction"));
    connect(m_emptyAction, &QPushButton::clicked, this, [this] {
        if (currentKey().query.isFiltering()) {
            clearFilters();
        } else if (m_context.capture->isListening()) {
            openSetup();
        } else {
            m_context.capture->start();
        }
    });
    emptyLayout->addWidget(m_emptyAction, 0, Qt::AlignHCenter);
    emptyLayout->addStretch(1);
    m_content->addWidget(emptyPage);

    auto *split = new QSplitter(m_content);
    split->setObjectName(QStringLiteral("dumpsSplitter"));
    split->setChildrenCollapsible(false);
    m_list = new QListView(split);
    m_list->setObjectName(QStringLiteral("eventList"));
    m_list->setAccessibleName(QStringLiteral("Captured events"));
    m_list->setModel(m_events);
    m_list->setItemDelegate(new DumpEventRowDelegate(m_list));
    m_list->setUniformItemSizes(true);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setMinimumWidth(Spacing::dumpsListNarrowest);
    m_list->setMaximumWidth(Spacing::dumpsListWidest);
    split->addWidget(m_list);
    split->addWidget(makeDetail());
    split->setStretchFactor(1, 1);
    split->setSizes({Spacing::dumpsListIdeal, 600});
    m_content->addWidget(split);
    connect(m_list->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex &current) {
                if (current.isValid()) {
                    showDumpEvent(current.data(DumpEventListModel::idRole).toUuid());
                }
            });
    return m_content;
}

QWidget *DumpsView::makeDetail()
{
    m_detailStack = new QStackedWidget(this);
    m_detailStack->setMinimumWidth(Spacing::browserDetailNarrowest);
    auto *none =
        new EmptyPanel(QStringLiteral("curlybraces"), QStringLiteral("Select an event"),
                       QStringLiteral("Inspect the full captured value and its source."), m_detailStack);
    none->setObjectName(QStringLiteral("noEventSelected"));
    m_detailStack->addWidget(none);

    auto *detail = new QWidget(m_detailStack);
    auto *stack = new QVBoxLayout(detail);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    auto *header = new QHBoxLayout;
    header->setContentsMargins(Spacing::cardPadding, Spacing::cardPadding, Spacing::cardPadding,
                               Spacing::cardPadding);
    m_detailKind = plainLabel(detail);
    m_detailKind->setObjectName(QStringLiteral("eventKind"));
    m_detailKind->setFont(TextStyles::headline(font()));
    header->addWidget(m_detailKind);
    header->addStretch(1);
    m_detailCopy = new CopyButton({}, detail);
    m_detailCopy->setObjectName(QStringLiteral("copyEventValue"));
    m_detailCopy->setAccessibleName(QStringLiteral("Copy captured value"));
    header->addWidget(m_detailCopy);
    stack->addLayout(header);

    auto *source = new QHBoxLayout;
    source->setContentsMargins(Spacing::cardPadding, 0, Spacing::cardPadding, Spacing::relatedStep);
    source->setSpacing(Spacing::relatedStep);
    m_location = secondaryText(QString(), detail);
    m_location->setObjectName(QStringLiteral("eventLocation"));
    m_location->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_location->setMinimumHeight(sourceRowHeight);
    m_location->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    source->addWidget(m_location, 1, Qt::AlignTop);
    m_openSource = new QToolButton(detail);
    m_openSource->setObjectName(QStringLiteral("openEventSource"));
    m_openSource->setAccessibleName(QStringLiteral("Open Source"));
    m_openSource->setIcon(Symbols::icon(QStringLiteral("arrow.up.right")));
    m_openSource->setAutoRaise(true);
    m_openSource->setFixedSize(sourceButtonSize, sourceButtonSize);
    m_openSource->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_openSource, &QToolButton::clicked, this, [this] {
        const std::optional<QString> file = m_openSource->property("file").isValid()
                                                ? std::optional(m_openSource->property("file").toString())
                                                : std::nullopt;
        if (file) {
            m_context.projects->openSource(*file, m_openSource->property("line").toInt());
        }
    });
    connect(m_openSource, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        QMenu menu(this);
        QAction *show = menu.addAction(QStringLiteral("Show in File Manager"));
        show->setObjectName(QStringLiteral("showSourceInFileManager"));
        connect(show, &QAction::triggered, this,
                [this] { ProjectHandoff::showInFileManager(m_openSource->property("file").toString()); });
        menu.exec(m_openSource->mapToGlobal(at));
    });
    // The slot keeps its size when there is no button, so the location text does not jump.
    auto *slot = new QWidget(detail);
    slot->setFixedSize(sourceButtonSize, sourceButtonSize);
    auto *slotLayout = new QVBoxLayout(slot);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    slotLayout->addWidget(m_openSource);
    source->addWidget(slot, 0, Qt::AlignTop);
    stack->addLayout(source);
    stack->addWidget(divider(detail));
    m_value = new InspectorDumpValueView(m_context.runner->reporter(), detail);
    stack->addWidget(m_value, 1);
    m_detailStack->addWidget(detail);
    return m_detailStack;
}

QWidget *DumpsView::makeFooter()
{
    auto *footer = new QWidget(this);
    auto *row = new QHBoxLayout(footer);
    row->setContentsMargins(Spacing::cardPadding, Spacing::cardPadding, Spacing::cardPadding,
                            Spacing::cardPadding);
    m_historyText = plainLabel(footer);
    m_historyText->setObjectName(QStringLiteral("historyText"));
    m_count = plainLabel(footer);
    m_count->setObjectName(QStringLiteral("eventCount"));
    for (QLabel *label : {m_historyText, m_count}) {
        label->setFont(TextStyles::caption(font()));
        TextStyles::makeSecondary(label);
    }
    row->addWidget(m_historyText);
    row->addStretch(1);
    row->addWidget(m_count);
    return footer;
}

DumpsView::FilterKey DumpsView::currentKey() const
{
    FilterKey key;
    key.ids.reserve(m_context.capture->events().size());
    for (const InspectorEvent &event : m_context.capture->events()) {
        key.ids.push_back(event.id());
    }
    key.query.kind = m_kind->currentData().toString();
    key.query.project = m_project->currentText();
    key.query.search = m_search->text();
    return key;
}

bool DumpsView::isFilterCurrent() const
{
    return m_appliedKey == currentKey();
}

void DumpsView::followCapture()
{
    // The project list follows every captured event, not only the visible ones; the chosen
    // project stays chosen when its events have gone.
    const QStringList projects = DumpEventFilter::projects(m_context.capture->events());
    const QString chosen = m_project->currentText();
    QStringList shown = projects;
    if (!shown.contains(chosen)) {
        shown << chosen;
    }
    std::vector<PickerItem> items;
    items.reserve(static_cast<std::size_t>(shown.size()));
    for (const QString &project : shown) {
        items.push_back({project, project});
    }
    {
        const QSignalBlocker quiet(m_project);
        updatePickerItems(m_project, items, chosen);
    }
    startFilterPass();
    showState();
}

void DumpsView::startFilterPass()
{
    FilterKey key = currentKey();
    if (key == m_runningKey || (!m_runningKey && key == m_appliedKey)) {
        return;
    }
    m_cancel.cancel();
    m_cancel = CancellationToken();
    m_runningKey = key;
    std::vector<InspectorEvent> events(m_context.capture->events().begin(),
                                       m_context.capture->events().end());
    m_context.runner->launch(this, filter(std::move(key), std::move(events), ++m_pass, m_cancel));
}

QCoro::Task<> DumpsView::filter(FilterKey key, std::vector<InspectorEvent> events, std::uint64_t pass,
                                CancellationToken cancel)
{
    QPointer<DumpsView> self(this);
    std::vector<InspectorEvent> kept;
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    auto work = [events = std::move(events), query = key.query, cancel] {
        return DumpEventFilter::filtered(events, query, cancel);
    };
    try {
        kept = co_await runInBackground(std::move(work));
    } catch (...) {
        co_return; // superseded by a newer pass
    }
    if (!self || cancel.isCancelled() || pass != m_pass) {
        co_return;
    }
    m_runningKey.reset();
    m_appliedKey = std::move(key);
    m_events->setEvents(std::move(kept));
    selectVisibleEvent();
    showState();
}

void DumpsView::selectVisibleEvent()
{
    if (!m_selection || !m_events->row(*m_selection)) {
        m_selection =
            m_events->events().empty() ? std::nullopt : std::optional(m_events->events().front().id());
    }
    showDumpEvent(m_selection);
}

void DumpsView::showDumpEvent(const std::optional<QUuid> &id)
{
    m_selection = id;
    const std::optional<int> row = id ? m_events->row(*id) : std::nullopt;
    if (!row) {
        m_detailStack->setCurrentIndex(0);
        return;
    }
    const QModelIndex index = m_events->index(*row);
    if (m_list->currentIndex() != index) {
        m_list->setCurrentIndex(index);
    }
    const InspectorEvent &event = m_events->events()[static_cast<std::size_t>(*row)];
    m_detailKind->setText(event.kind());
    m_detailCopy->setValue(event.formattedValue());
    m_location->setText(DumpEventFilter::locationText(event));
    const std::optional<InspectorSourceLocation> location =
        event.payload().file ? InspectorSourceLocation::local(*event.payload().file, event.payload().line)
                             : std::nullopt;
    m_openSource->setVisible(location.has_value());
    m_openSource->setProperty("file", location ? QVariant(location->file) : QVariant());
    m_openSource->setProperty("line", location ? QVariant(static_cast<int>(location->line)) : QVariant());
    if (location) {
        m_openSource->setToolTip(QStringLiteral("Open source at line ") + QString::number(location->line) +
                                 QStringLiteral(" in your editor"));
    }
    m_value->setEvent(event);
    m_detailStack->setCurrentIndex(1);
}

void DumpsView::showState()
{
    const bool listening = m_context.capture->isListening();
    m_status->setLabel(statusText(*m_context.capture));
    m_status->setActive(listening && !m_context.capture->isPaused());
    m_listen->setText(listening ? QStringLiteral("Stop Listening") : QStringLiteral("Start Listening"));
    m_listen->setIcon(Symbols::icon(listening ? QStringLiteral("stop.circle")
                                              : QStringLiteral("antenna.radiowaves.left.and.right")));
    m_listen->setEnabled(!m_context.capture->isStarting());
    m_pause->setText(m_context.capture->isPaused() ? QStringLiteral("Resume Capture")
                                                   : QStringLiteral("Pause Capture"));
    m_pause->setIcon(
        Symbols::icon(m_context.capture->isPaused() ? QStringLiteral("play") : QStringLiteral("pause")));
    m_pause->setEnabled(listening);
    m_clear->setEnabled(
        !m_context.capture->isClearingHistory() &&
        (!m_context.capture->events().empty() || m_context.capture->historyError().has_value()));

    m_scope->setVisible(m_context.capture->projectScope().has_value());
    if (m_context.capture->projectScope()) {
        m_scopeText->setText(QStringLiteral("Capturing ") +
                             QFileInfo(*m_context.capture->projectScope()).fileName());
    }
    m_receiverError->setMessage(m_context.capture->error());
    m_history->setVisible(m_context.capture->historyError().has_value());
    m_historyError->setMessage(m_context.capture->historyError());
    m_showRecovery->setVisible(QFileInfo(recoveryFolder(*m_context.capture)).isDir());

    const int visible = static_cast<int>(m_events->events().size());
    m_content->setCurrentIndex(visible > 0 ? 1 : 0);
    const QString invitation =
        QStringLiteral("Connect a PHP project to inspect values, queries, jobs and logs. "
                       "Saved history stays on this computer.");
    if (currentKey().query.isFiltering()) {
        m_empty->setTexts(
            QStringLiteral("No Matching Events"),
            QStringLiteral("Try another search or clear the filters to see your saved events."));
        m_emptyAction->setText(QStringLiteral("Clear Filters"));
        m_emptyAction->setIcon({});
    } else {
        m_empty->setTexts(
            m_context.capture->isLoadingHistory()
                ? QStringLiteral("Loading saved history…")
                : (listening ? QStringLiteral("No Captured Events") : QStringLiteral("Capture Stopped")),
            invitation);
        m_emptyAction->setText(listening ? QStringLiteral("Connect a Project…")
                                         : QStringLiteral("Start Listening"));
        m_emptyAction->setIcon(Symbols::icon(
            listening ? QStringLiteral("link") : QStringLiteral("antenna.radiowaves.left.and.right")));
    }
    m_emptyAction->setDefault(!currentKey().query.isFiltering());
    m_historyText->setText(m_context.capture->isClearingHistory() ? QStringLiteral("Clearing saved history…")
                           : m_context.capture->isLoadingHistory()
                               ? QStringLiteral("Loading saved history…")
                               : QStringLiteral("Private history · Up to 500 events / 16 "
                                                "MB · Saved on this computer"));
    m_count->setText(countText(visible));
}

void DumpsView::clearFilters()
{
    const QSignalBlocker quietSearch(m_search);
    const QSignalBlocker quietKind(m_kind);
    const QSignalBlocker quietProject(m_project);
    m_search->clear();
    m_kind->setCurrentIndex(0);
    m_project->setCurrentIndex(0);
    followCapture();
}

void DumpsView::confirmClearHistory()
{
    Confirmation question;
    question.title = QStringLiteral("Clear dump history?");
    question.text =
        QStringLiteral("This removes captured events from this window and KIV’s saved history. New "
                       "events can still arrive while capture is running.");
    question.confirm = QStringLiteral("Clear History");
    question.destructive = true;
    QPointer<DumpsView> self(this);
    MessageBoxes::confirm(this, question, [self](bool confirmed) {
        if (self && confirmed) {
            self->m_context.runner->launch(self.data(), self->clearHistory());
        }
    });
}

QCoro::Task<> DumpsView::clearHistory()
{
    InspectorCapture *capture = m_context.capture.get();
    co_await m_context.runner->perform(
        QStringLiteral("Cleared dump history"),
        [capture](const CancellationToken &) { return clearCapture(capture); });
}

void DumpsView::openSetup()
{
    auto *sheet = new BridgeSetupSheet(*m_context.capture, *m_context.viewState, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

} // namespace kiv
