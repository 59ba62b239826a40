#include "app/views/profiles/InspectorProfileExplorer.h"

#include <QAction>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QTableView>
#include <QUrl>
#include <QVBoxLayout>

#include "app/model/AppProjects.h"
#include "app/model/OperationRunner.h"
#include "app/support/EmptyPanel.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/SymbolLine.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/profiles/FlameGraph.h"
#include "app/views/profiles/ProfileCallList.h"
#include "app/views/profiles/ProfileFunctionModel.h"
#include "app/views/profiles/ProfileSourceLineModel.h"
#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/CancellationToken.h"
#include "core/profiling/InspectorProfile.h"
#include "core/profiling/InspectorProfileGraph.h"
#include "core/profiling/InspectorProfileIndex.h"
#include "core/profiling/InspectorSourcePreview.h"

namespace kiv {

namespace {

const QString functionsMode = QStringLiteral("Functions");
const QString callGraphMode = QStringLiteral("Call Graph");
const QString flameGraphMode = QStringLiteral("Flame Graph");
const QString sourceMode = QStringLiteral("Source");
constexpr int sectionHeight = 340;
constexpr int graphFrames = 1500;
constexpr int graphDepth = 48;

QString counted(qsizetype count, const QString &word)
{
    return QString::number(count) + QLatin1Char(' ') + word + (count == 1 ? QString() : QStringLiteral("s"));
}

} // namespace

InspectorProfileExplorer::InspectorProfileExplorer(OperationRunner &runner, AppProjects &projects,
                                                   std::shared_ptr<const InspectorProfile> profile,
                                                   std::optional<QString> file,
                                                   std::optional<QString> projectDirectory, QWidget *parent)
    : QWidget(parent)
    , m_runner(runner)
    , m_projects(projects)
    , m_profile(std::move(profile))
    , m_file(std::move(file))
    , m_projectDirectory(std::move(projectDirectory))
{
    setObjectName(QStringLiteral("profileExplorer"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(makeHeader());
    layout->addWidget(makeControls());

    m_sections = new QStackedWidget(this);
    m_sections->setFixedHeight(sectionHeight);
    m_sections->addWidget(makeFunctionTable());
    m_sections->addWidget(makeCallGraph());
    m_sections->addWidget(makeFlameGraphPage());
    m_sections->addWidget(makeSource());
    layout->addWidget(m_sections);
    layout->addLayout(makeCounts());
    layout->addWidget(makeFooter());
    connectNavigation();

    refreshFlameGraphNotes();
    modeChanged();
    m_runner->launch(this, buildIndex());
}

QWidget *InspectorProfileExplorer::makeFunctionTable()
{
    m_rows = new ProfileFunctionModel(this);
    m_table = new QTableView(m_sections);
    m_table->setObjectName(QStringLiteral("profileFunctions"));
    m_table->setAccessibleName(QStringLiteral("Functions"));
    m_table->setModel(m_rows);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->verticalHeader()->hide();
    m_table->setWordWrap(false);
    m_table->setTextElideMode(Qt::ElideMiddle);
    m_table->horizontalHeader()->setSectionResizeMode(ProfileFunctionModel::function, QHeaderView::Stretch);
    m_table->horizontalHeader()->setMinimumSectionSize(65);
    return m_table;
}

/// The flame graph, its root and focus control, the notes shown over it and its legend.
QWidget *InspectorProfileExplorer::makeFlameGraphPage()
{
    auto *graphPage = new QWidget(m_sections);
    auto *graphLayout = new QVBoxLayout(graphPage);
    graphLayout->setContentsMargins(0, 0, 0, 0);
    auto *rootRow = new QHBoxLayout;
    m_rootTitle = secondaryLine(QStringLiteral("All recorded entry points"), graphPage);
    m_rootTitle->setObjectName(QStringLiteral("flameGraphRoot"));
    m_focusSelection = new QPushButton(QStringLiteral("Focus Selection"), graphPage);
    m_focusSelection->setObjectName(QStringLiteral("focusSelection"));
    rootRow->addWidget(m_rootTitle);
    rootRow->addStretch();
    rootRow->addWidget(m_focusSelection);
    graphLayout->addLayout(rootRow);
    auto *scroll = new QScrollArea(graphPage);
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto *canvas = new QWidget(scroll);
    auto *canvasLayout = new QVBoxLayout(canvas);
    canvasLayout->setContentsMargins(0, 0, 0, 0);
    m_flameGraph = new FlameGraph(canvas);
    canvasLayout->addWidget(m_flameGraph);
    canvasLayout->addStretch();
    scroll->setWidget(canvas);
    // The notes lie over the drawing, in the same cell, so that its width keeps being followed.
    auto *drawing = new QGridLayout;
    drawing->addWidget(scroll, 0, 0);
    m_noCosts = new EmptyPanel(QStringLiteral("chart.bar.xaxis"), QStringLiteral("No positive costs"),
                               QString(), graphPage);
    m_noCosts->setObjectName(QStringLiteral("flameGraphNoCosts"));
    drawing->addWidget(m_noCosts, 0, 0);
    m_tooNarrow = new EmptyPanel(
        QStringLiteral("scope"), QStringLiteral("Focus a function"),
        QStringLiteral("Select a function in Functions or Call Graph, then use Focus Selection "
                       "to inspect its branches."),
        graphPage);
    m_tooNarrow->setObjectName(QStringLiteral("flameGraphTooNarrow"));
    drawing->addWidget(m_tooNarrow, 0, 0);
    graphLayout->addLayout(drawing, 1);
    m_legend = plainLabel(graphPage);
    m_legend->setObjectName(QStringLiteral("flameGraphLegend"));
    m_legend->setWordWrap(true);
    QFont legendFont = TextStyles::caption(m_legend->font());
    legendFont.setPointSizeF(legendFont.pointSizeF() * 0.9);
    m_legend->setFont(legendFont);
    TextStyles::makeSecondary(m_legend);
    graphLayout->addWidget(m_legend);
    return graphPage;
}

QHBoxLayout *InspectorProfileExplorer::makeCounts()
{
    auto *counts = new QHBoxLayout;
    counts->addWidget(secondaryLine(
        counted(static_cast<qsizetype>(m_profile->functions.size()), QStringLiteral("function")) +
            QStringLiteral(" · ") +
            counted(static_cast<qsizetype>(m_profile->calls.size()), QStringLiteral("call site")),
        this));
    counts->addStretch();
    m_total = secondaryLine(QString(), this);
    m_total->setObjectName(QStringLiteral("profileTotal"));
    refreshTotal();
    counts->addWidget(m_total);
    return counts;
}

/// Choosing, walking to and focusing a function from the table, the graphs and the call lists.
void InspectorProfileExplorer::connectNavigation()
{
    connect(m_table, &QTableView::activated, this, [this](const QModelIndex &index) {
        select(index.data(ProfileFunctionModel::idRole).toString());
        m_analysis->setCurrentText(callGraphMode);
    });
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_table, &QTableView::customContextMenuRequested, this, [this](const QPoint &position) {
        const QModelIndex index = m_table->indexAt(position);
        popUp(makeContextMenu(index.data(ProfileFunctionModel::idRole).toString(), m_table),
              m_table->viewport()->mapToGlobal(position));
    });
    connect(m_flameGraph, &FlameGraph::functionMenuRequested, this,
            [this](const QString &id, const QPoint &globalPosition) {
                popUp(makeFrameMenu(id, m_flameGraph), globalPosition);
            });
    connect(m_table->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex &current) {
                if (current.isValid()) {
                    select(current.data(ProfileFunctionModel::idRole).toString());
                }
            });
    connect(m_flameGraph, &FlameGraph::boxesChanged, this, [this] { refreshFlameGraphNotes(); });
    connect(m_flameGraph, &FlameGraph::functionClicked, this, [this](const QString &id) { select(id); });
    connect(m_flameGraph, &FlameGraph::functionFocusRequested, this,
            [this](const QString &id) { focus(id); });
    connect(m_focusSelection, &QPushButton::clicked, this, [this] {
        if (m_selection) {
            focus(*m_selection);
        }
    });
    for (ProfileCallList *list : {m_callers, m_callees}) {
        connect(list, &ProfileCallList::functionChosen, this, [this](const QString &id) { walkTo(id); });
        connect(list, &ProfileCallList::menuRequested, this,
                [this, list](const ProfileCallList::Row &row, const QPoint &globalPosition) {
                    popUp(makeCallMenu(row.call, row.function.id(), list), globalPosition);
                });
    }
}

InspectorProfileExplorer::~InspectorProfileExplorer()
{
    m_cancel.cancel();
}

QWidget *InspectorProfileExplorer::makeHeader()
{
    auto *header = new QWidget(this);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    auto *title = plainLabel(m_file ? QFileInfo(*m_file).fileName() : QStringLiteral("Profile"), header);
    title->setObjectName(QStringLiteral("profileTitle"));
    title->setFont(TextStyles::headline(title->font()));
    row->addWidget(title);
    row->addStretch();
    if (m_file) {
        auto *show =
            new QPushButton(Symbols::icon(QStringLiteral("folder")), QStringLiteral("Show Capture"), header);
        show->setObjectName(QStringLiteral("showCapture"));
        connect(show, &QPushButton::clicked, this, [this] {
            // No file manager selects a file through a portable call; its folder is the nearest.
            const QString folder = QFileInfo(*m_file).absolutePath();
            if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) {
                m_runner->setError(
                    QStringLiteral("No application opened %1. Check the desktop's default applications.")
                        .arg(folder));
            }
        });
        row->addWidget(show);
    }
    return header;
}

QWidget *InspectorProfileExplorer::makeControls()
{
    auto *controls = new QWidget(this);
    auto *column = new QVBoxLayout(controls);
    column->setContentsMargins(0, 0, 0, 0);
    auto *pickers = new QHBoxLayout;
    m_analysis = new QComboBox(controls);
    m_analysis->setObjectName(QStringLiteral("profileAnalysis"));
    m_analysis->setAccessibleName(QStringLiteral("Analysis"));
    m_analysis->addItems({functionsMode, callGraphMode, flameGraphMode, sourceMode});
    m_metric = new QComboBox(controls);
    m_metric->setObjectName(QStringLiteral("profileMetric"));
    m_metric->setAccessibleName(QStringLiteral("Metric"));
    m_metric->setFixedWidth(Spacing::profileMetricPickerWidth);
    for (std::size_t position = 0; position < m_profile->metrics.size(); ++position) {
        // Profilers name their costs as single words ("Time_(10ns)"): read with spaces.
        QString name = m_profile->metrics[position];
        m_metric->addItem(name.replace(QLatin1Char('_'), QLatin1Char(' ')), static_cast<int>(position));
    }
    pickers->addWidget(m_analysis);
    pickers->addSpacing(Spacing::relatedStep);
    pickers->addStretch();
    pickers->addWidget(m_metric);
    column->addLayout(pickers);

    auto *filter = new QHBoxLayout;
    m_search = new QLineEdit(controls);
    m_search->setObjectName(QStringLiteral("profileSearch"));
    m_search->setAccessibleName(QStringLiteral("Search"));
    m_search->setClearButtonEnabled(true);
    m_sort = new QComboBox(controls);
    m_sort->setObjectName(QStringLiteral("profileSort"));
    m_sort->setAccessibleName(QStringLiteral("Sort"));
    m_sort->setFixedWidth(Spacing::profileSortPickerWidth);
    m_sort->addItems({QStringLiteral("Total"), QStringLiteral("Self"), QStringLiteral("Calls")});
    m_back = new QPushButton(Symbols::icon(QStringLiteral("chevron.left")), QStringLiteral("Back"), controls);
    m_back->setObjectName(QStringLiteral("profileBack"));
    m_allFunctions = new QPushButton(QStringLiteral("All Functions"), controls);
    m_allFunctions->setObjectName(QStringLiteral("profileAllFunctions"));
    filter->addWidget(m_search, 1);
    filter->addWidget(m_sort);
    filter->addWidget(m_back);
    filter->addWidget(m_allFunctions);
    column->addLayout(filter);

    connect(m_analysis, &QComboBox::currentTextChanged, this, [this] { modeChanged(); });
    connect(m_metric, &QComboBox::currentIndexChanged, this, [this] {
        refreshTotal();
        m_runner->launch(this, refreshRows());
        m_runner->launch(this, refreshFlameGraph());
        refreshCallGraph();
        refreshSourceTable();
    });
    connect(m_sort, &QComboBox::currentTextChanged, this, [this] { m_runner->launch(this, refreshRows()); });
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_flameGraph->setHighlight(text);
        refreshCallGraph();
        m_runner->launch(this, refreshRows());
    });
    connect(m_back, &QPushButton::clicked, this, [this] { goBack(); });
    connect(m_allFunctions, &QPushButton::clicked, this, [this] { showAllFunctions(); });
    return controls;
}

QWidget *InspectorProfileExplorer::makeCallGraph()
{
    auto *page = new QWidget(this);
    auto *stack = new QVBoxLayout(page);
    stack->setContentsMargins(0, 0, 0, 0);
    m_callContent = new QWidget(page);
    auto *column = new QVBoxLayout(m_callContent);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Spacing::relatedStep);
    auto *header = new QHBoxLayout;
    m_callTitle = plainLabel(m_callContent);
    m_callTitle->setObjectName(QStringLiteral("callGraphFunction"));
    QFont name = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    name.setBold(true);
    m_callTitle->setFont(name);
    m_callSelf = secondaryLine(QString(), m_callContent);
    header->addWidget(
        symbolLine(QStringLiteral("point.3.connected.trianglepath.dotted"), m_callTitle, m_callContent));
    header->addStretch();
    header->addWidget(m_callSelf);
    column->addLayout(header);
    auto *lists = new QSplitter(Qt::Horizontal, m_callContent);
    lists->setChildrenCollapsible(false);
    m_callers = new ProfileCallList(QStringLiteral("Called by"), lists);
    m_callers->setObjectName(QStringLiteral("profileCallers"));
    m_callees = new ProfileCallList(QStringLiteral("Calls to"), lists);
    m_callees->setObjectName(QStringLiteral("profileCallees"));
    lists->addWidget(m_callers);
    lists->addWidget(m_callees);
    // Halves, whichever side has rows to show.
    lists->setStretchFactor(0, 1);
    lists->setStretchFactor(1, 1);
    lists->setSizes({1, 1});
    column->addWidget(lists, 1);
    stack->addWidget(m_callContent);
    m_noFunctions = new EmptyPanel(QStringLiteral("point.3.connected.trianglepath.dotted"),
                                   QStringLiteral("No functions"), QString(), page);
    m_noFunctions->setObjectName(QStringLiteral("callGraphNoFunctions"));
    stack->addWidget(m_noFunctions);
    return page;
}

QWidget *InspectorProfileExplorer::makeFooter()
{
    auto *footer = new QWidget(this);
    auto *column = new QVBoxLayout(footer);
    column->setContentsMargins(0, 0, 0, 0);
    auto *row = new QHBoxLayout;
    m_selectedName = plainLabel(footer);
    m_selectedName->setObjectName(QStringLiteral("selectedFunction"));
    m_selectedName->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_showCalls = new QPushButton(QStringLiteral("Calls"), footer);
    m_showCalls->setObjectName(QStringLiteral("showCalls"));
    connect(m_showCalls, &QPushButton::clicked, this, [this] { m_analysis->setCurrentText(callGraphMode); });
    m_showSource = new QPushButton(QStringLiteral("Source Costs"), footer);
    m_showSource->setObjectName(QStringLiteral("showSourceCosts"));
    connect(m_showSource, &QPushButton::clicked, this, [this] { m_analysis->setCurrentText(sourceMode); });
    m_openSelected = new QPushButton(Symbols::icon(QStringLiteral("arrow.up.right")),
                                     QStringLiteral("Open Source"), footer);
    m_openSelected->setObjectName(QStringLiteral("openSelectedSource"));
    connect(m_openSelected, &QPushButton::clicked, this, [this] {
        const InspectorProfileFunction *function = selected();
        if (const std::optional<InspectorSourceLocation> location =
                function ? locationOf(*function) : std::nullopt) {
            openSource(*location);
        }
    });
    row->addWidget(m_selectedName, 1);
    row->addWidget(m_showCalls);
    row->addWidget(m_showSource);
    row->addWidget(m_openSelected);
    column->addLayout(row);
    m_selectedFile = secondaryLine(QString(), footer);
    m_selectedFile->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(m_selectedFile);
    refreshFooter();
    return footer;
}

QString InspectorProfileExplorer::mode() const
{
    return m_analysis->currentText();
}

int InspectorProfileExplorer::selectedMetric() const
{
    return m_metric->currentIndex() < 0 ? 0 : m_metric->currentData().toInt();
}

void InspectorProfileExplorer::refreshTotal()
{
    const auto position = static_cast<std::size_t>(selectedMetric());
    const double total = position < m_profile->totals.size() ? m_profile->totals[position] : 0;
    m_total->setText(QStringLiteral("Total: ") + m_profile->formatted(total, selectedMetric()));
}

void InspectorProfileExplorer::modeChanged()
{
    const QString current = mode();
    m_sections->setCurrentIndex(current == callGraphMode    ? 1
                                : current == flameGraphMode ? 2
                                : current == sourceMode     ? 3
                                                            : 0);
    m_sort->setVisible(current == functionsMode);
    m_back->setVisible(current != functionsMode);
    m_allFunctions->setVisible(current != functionsMode);
    m_search->setPlaceholderText(current == flameGraphMode ? QStringLiteral("Highlight functions")
                                                           : QStringLiteral("Filter functions"));
    refreshCallGraph();
    refreshFooter();
    refreshSource();
    m_runner->launch(this, refreshFlameGraph());
}

void InspectorProfileExplorer::walkTo(const QString &functionID)
{
    const InspectorProfileFunction *current = shown();
    if (current != nullptr && current->id() == functionID) {
        return;
    }
    if (current != nullptr) {
        m_navigationHistory.push_back(current->id());
    }
    select(functionID);
}

void InspectorProfileExplorer::select(const std::optional<QString> &functionID)
{
    m_selection = functionID;
    m_flameGraph->setSelection(functionID.value_or(QString()));
    refreshCallGraph();
    refreshFooter();
    refreshSource();
}

void InspectorProfileExplorer::focus(const QString &functionID)
{
    select(functionID);
    if (m_focusPath.empty() || m_focusPath.back() != functionID) {
        m_focusPath.push_back(functionID);
    }
    m_analysis->setCurrentText(flameGraphMode);
    m_runner->launch(this, refreshFlameGraph());
    refreshFooter();
}

void InspectorProfileExplorer::goBack()
{
    if (mode() == flameGraphMode) {
        if (!m_focusPath.empty()) {
            m_focusPath.pop_back();
            select(m_focusPath.empty() ? std::nullopt : std::optional(m_focusPath.back()));
            m_runner->launch(this, refreshFlameGraph());
        }
        return;
    }
    if (!m_navigationHistory.empty()) {
        const QString previous = m_navigationHistory.back();
        m_navigationHistory.pop_back();
        select(previous);
    }
}

void InspectorProfileExplorer::showAllFunctions()
{
    const bool hadFocus = !m_focusPath.empty();
    m_focusPath.clear();
    m_navigationHistory.clear();
    select(std::nullopt);
    if (hadFocus) {
        m_runner->launch(this, refreshFlameGraph());
    }
}

void InspectorProfileExplorer::refreshFooter()
{
    const bool flame = mode() == flameGraphMode;
    m_back->setEnabled(flame ? !m_focusPath.empty() : !m_navigationHistory.empty());
    m_allFunctions->setEnabled(!m_focusPath.empty() || m_selection.has_value());
    m_focusSelection->setEnabled(m_selection.has_value());
    const InspectorProfileFunction *selected = this->selected();
    m_showCalls->setVisible(selected != nullptr);
    m_showSource->setVisible(selected != nullptr);
    m_openSelected->setVisible(selected != nullptr && locationOf(*selected).has_value());
    m_selectedName->setText(selected ? selected->name
                                     : QStringLiteral("Select a function to inspect its calls and source."));
    m_selectedFile->setText(
        selected ? selected->file + (selected->line ? QStringLiteral(":%1").arg(*selected->line) : QString())
                 : QStringLiteral(" "));
    if (m_index && !m_focusPath.empty() && m_index->functionsByID().contains(m_focusPath.back())) {
        m_rootTitle->setText(m_index->functionsByID().at(m_focusPath.back()).name);
    } else {
        m_rootTitle->setText(QStringLiteral("All recorded entry points"));
    }
}

void InspectorProfileExplorer::refreshFlameGraphNotes()
{
    const InspectorProfileGraph &graph = m_flameGraph->graph();
    m_noCosts->setVisible(graph.frames.empty());
    m_tooNarrow->setVisible(!graph.frames.empty() && m_flameGraph->boxes().empty());
    m_legend->setText(
        QStringLiteral("Aggregate call costs, not a timeline. Shared callees are apportioned; recursion "
                       "stops at ↻. Focus a function to inspect tiny") +
        (graph.isTruncated ? QStringLiteral(" or deep") : QString()) + QStringLiteral(" branches."));
}

void InspectorProfileExplorer::refreshCallGraph()
{
    if (mode() != callGraphMode) {
        return;
    }
    const InspectorProfileFunction *function = shown();
    m_callContent->setVisible(function != nullptr);
    m_noFunctions->setVisible(function == nullptr);
    if (function == nullptr) {
        return;
    }
    const auto position = static_cast<std::size_t>(selectedMetric());
    const std::vector<double> &self = function->selfCosts;
    m_callTitle->setText(function->name);
    m_callSelf->setText(QStringLiteral("Self ") +
                        m_profile->formatted(position < self.size() ? self[position] : 0, selectedMetric()));
    const QString id = function->id();
    fillRelations(m_callers, true, id);
    fillRelations(m_callees, false, id);
}

void InspectorProfileExplorer::fillRelations(ProfileCallList *list, bool incoming, const QString &functionID)
{
    std::vector<InspectorProfileCall> calls;
    if (m_index) {
        calls = incoming ? m_index->callers(functionID, selectedMetric())
                         : m_index->callees(functionID, selectedMetric());
    }
    std::vector<ProfileCallList::Row> rows;
    for (InspectorProfileCall &call : calls) {
        const auto found = m_index->functionsByID().find(incoming ? call.callerID : call.calleeID);
        if (found != m_index->functionsByID().end() && found->second.matches(m_search->text())) {
            rows.push_back({std::move(call), found->second});
        }
    }
    const QString empty = !calls.empty() ? QStringLiteral("No matching functions")
                          : incoming     ? QStringLiteral("No recorded callers")
                                         : QStringLiteral("No recorded calls");
    list->setRows(*m_profile, selectedMetric(), std::move(rows), empty);
}

QCoro::Task<> InspectorProfileExplorer::buildIndex()
{
    QPointer<InspectorProfileExplorer> self(this);
    std::shared_ptr<const InspectorProfile> profile = m_profile;
    CancellationToken cancel = m_cancel;
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    auto build = [profile, cancel] {
        return std::make_shared<const InspectorProfileIndex>(*profile, cancel);
    };
    try {
        auto index = co_await runInBackground(std::move(build));
        if (!self) {
            co_return;
        }
        m_index = std::move(index);
    } catch (const CancellationError &) {
        co_return;
    }
    refreshFooter();
    refreshCallGraph();
    refreshSource();
    co_await refreshRows();
}

QCoro::Task<> InspectorProfileExplorer::refreshRows()
{
    if (!m_index) {
        co_return;
    }
    QPointer<InspectorProfileExplorer> self(this);
    const int request = ++m_rowsRequest;
    std::shared_ptr<const InspectorProfileIndex> index = m_index;
    const int chosenMetric = selectedMetric();
    const QString sort = m_sort->currentText();
    const QString search = m_search->text();
    CancellationToken cancel = m_cancel;
    auto order = [index, chosenMetric, sort, search, cancel] {
        return index->sortedFunctions(chosenMetric, sort, search, cancel);
    };
    std::vector<InspectorProfileFunction> rows;
    try {
        rows = co_await runInBackground(std::move(order));
    } catch (const CancellationError &) {
        co_return;
    }
    if (!self || request != m_rowsRequest) {
        co_return;
    }
    m_rows->setRows(m_profile.get(), chosenMetric, std::move(rows));
    Q_EMIT rowsShown();
}

QCoro::Task<> InspectorProfileExplorer::refreshFlameGraph()
{
    if (mode() != flameGraphMode) {
        co_return;
    }
    QPointer<InspectorProfileExplorer> self(this);
    const int request = ++m_graphRequest;
    std::shared_ptr<const InspectorProfile> profile = m_profile;
    const int chosenMetric = selectedMetric();
    const std::optional<QString> root =
        m_focusPath.empty() ? std::nullopt : std::optional(m_focusPath.back());
    auto build = [profile, chosenMetric, root] {
        return InspectorProfileGraph::build(*profile, chosenMetric, root, graphFrames, graphDepth);
    };
    InspectorProfileGraph graph = co_await runInBackground(std::move(build));
    if (!self || request != m_graphRequest) {
        co_return;
    }
    m_flameGraph->setGraph(
        std::move(graph), m_index ? m_index->functionsByID() : std::map<QString, InspectorProfileFunction>{},
        [profile, chosenMetric](double cost) { return profile->formatted(cost, chosenMetric); });
    refreshFooter();
    Q_EMIT flameGraphShown();
}

QWidget *InspectorProfileExplorer::makeSource()
{
    auto *page = new QWidget(this);
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Spacing::snugStep);
    m_sourceNote = secondaryLine(QString(), page);
    m_sourceNote->setObjectName(QStringLiteral("sourceMessage"));
    m_sourceNote->setWordWrap(true);
    m_sourceNote->hide();
    column->addWidget(m_sourceNote);
    m_sourceLines = new ProfileSourceLineModel(this);
    m_sourceTable = new QTableView(page);
    m_sourceTable->setObjectName(QStringLiteral("sourceLines"));
    m_sourceTable->setAccessibleName(QStringLiteral("Source costs"));
    m_sourceTable->setModel(m_sourceLines);
    m_sourceTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_sourceTable->setSelectionMode(QAbstractItemView::SingleSelection);
    m_sourceTable->verticalHeader()->hide();
    m_sourceTable->setWordWrap(false);
    QHeaderView *header = m_sourceTable->horizontalHeader();
    header->setMinimumSectionSize(48);
    header->setSectionResizeMode(ProfileSourceLineModel::source, QHeaderView::Stretch);
    header->resizeSection(ProfileSourceLineModel::line, 48);
    header->resizeSection(ProfileSourceLineModel::total, 100);
    header->resizeSection(ProfileSourceLineModel::self, 100);
    column->addWidget(m_sourceTable, 1);
    m_noLines = new EmptyPanel(QStringLiteral("doc.text"), QStringLiteral("No source lines"),
                               QStringLiteral("This function has no recorded source-line costs."), page);
    m_noLines->setObjectName(QStringLiteral("noSourceLines"));
    column->addWidget(m_noLines, 1);
    m_noSelection = new EmptyPanel(
        QStringLiteral("curlybraces"), QStringLiteral("Select a function"),
        QStringLiteral("Choose a function in the table or graph to inspect its source costs."), page);
    m_noSelection->setObjectName(QStringLiteral("noSourceSelection"));
    column->addWidget(m_noSelection, 1);

    // The line number opens its line, by click or, for the keyboard, by Return on its row.
    const auto openLine = [this](const QModelIndex &index) {
        if (const std::optional<InspectorSourceLocation> &location = m_sourceLines->location(index.row())) {
            openSource(*location);
        }
    };
    connect(m_sourceTable, &QTableView::clicked, this, [openLine](const QModelIndex &index) {
        if (index.column() == ProfileSourceLineModel::line) {
            openLine(index);
        }
    });
    connect(m_sourceTable, &QTableView::activated, this, openLine);
    refreshSourceTable();
    return page;
}

const InspectorProfileFunction *InspectorProfileExplorer::shown() const
{
    if (const InspectorProfileFunction *function = selected()) {
        return function;
    }
    const std::vector<InspectorProfileFunction> &functions = m_profile->functions;
    return functions.empty() ? nullptr : &functions.front();
}

const InspectorProfileFunction *InspectorProfileExplorer::selected() const
{
    if (!m_index || !m_selection) {
        return nullptr;
    }
    const auto found = m_index->functionsByID().find(*m_selection);
    return found != m_index->functionsByID().end() ? &found->second : nullptr;
}

std::optional<InspectorSourceLocation>
InspectorProfileExplorer::locationOf(const InspectorProfileFunction &function) const
{
    return InspectorSourceLocation::local(function.file, function.line, m_projectDirectory);
}

void InspectorProfileExplorer::openSource(const InspectorSourceLocation &location)
{
    m_projects->openSource(location.file, static_cast<int>(location.line));
}

QMenu *InspectorProfileExplorer::makeContextMenu(const QString &functionID, QWidget *parent)
{
    return makeFunctionMenu(functionID, parent, false);
}

QMenu *InspectorProfileExplorer::makeFrameMenu(const QString &functionID, QWidget *parent)
{
    return makeFunctionMenu(functionID, parent, true);
}

QMenu *InspectorProfileExplorer::makeFunctionMenu(const QString &functionID, QWidget *parent, bool focusFirst)
{
    auto *menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("profileFunctionMenu"));
    if (!m_index) {
        return menu;
    }
    const auto found = m_index->functionsByID().find(functionID);
    if (functionID.isEmpty() || found == m_index->functionsByID().end()) {
        return menu;
    }
    const QString id = functionID;
    auto *inspect = new QAction(QStringLiteral("Inspect Calls"), menu);
    inspect->setObjectName(QStringLiteral("inspectCalls"));
    connect(inspect, &QAction::triggered, this, [this, id] {
        select(id);
        m_analysis->setCurrentText(callGraphMode);
    });
    QAction *focusGraph = makeFocusAction(
        id, focusFirst ? QStringLiteral("Focus Function") : QStringLiteral("Focus Flame Graph"), menu);
    menu->addAction(focusFirst ? focusGraph : inspect);
    menu->addAction(focusFirst ? inspect : focusGraph);
    addOpenAction(locationOf(found->second), QStringLiteral("Open Source"),
                  QStringLiteral("openFunctionSource"), menu);
    return menu;
}

QMenu *InspectorProfileExplorer::makeCallMenu(const InspectorProfileCall &call, const QString &functionID,
                                              QWidget *parent)
{
    auto *menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("profileCallMenu"));
    addOpenAction(InspectorSourceLocation::local(call.sourceFile, call.sourceLine, m_projectDirectory),
                  QStringLiteral("Open Call Site"), QStringLiteral("openCallSite"), menu);
    menu->addAction(makeFocusAction(functionID, QStringLiteral("Focus Flame Graph"), menu));
    return menu;
}

QAction *InspectorProfileExplorer::makeFocusAction(const QString &functionID, const QString &title,
                                                   QMenu *menu)
{
    auto *action = new QAction(title, menu);
    action->setObjectName(QStringLiteral("focusFlameGraph"));
    connect(action, &QAction::triggered, this, [this, functionID] { focus(functionID); });
    return action;
}

void InspectorProfileExplorer::addOpenAction(const std::optional<InspectorSourceLocation> &location,
                                             const QString &title, const QString &objectName, QMenu *menu)
{
    if (!location) {
        return;
    }
    QAction *open = menu->addAction(Symbols::icon(QStringLiteral("arrow.up.right")), title);
    open->setObjectName(objectName);
    connect(open, &QAction::triggered, this, [this, at = *location] { openSource(at); });
}

void InspectorProfileExplorer::popUp(QMenu *menu, const QPoint &globalPosition)
{
    if (menu->isEmpty()) {
        delete menu;
        return;
    }
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(globalPosition);
}

void InspectorProfileExplorer::refreshSource()
{
    const InspectorProfileFunction *function = selected();
    const QString key = mode() + QLatin1Char('|') + (function ? function->id() : QString());
    if (key == m_sourceKey) {
        return;
    }
    // A new section or function makes any preview still being read stale.
    m_sourceKey = key;
    const int request = ++m_sourceRequest;
    if (mode() == sourceMode) {
        m_runner->launch(this, readSource(request));
    }
}

QCoro::Task<> InspectorProfileExplorer::readSource(int request)
{
    QPointer<InspectorProfileExplorer> self(this);
    m_sourceText.clear();
    m_sourceMessage.reset();
    const InspectorProfileFunction *function = selected();
    const std::optional<InspectorSourceLocation> location = function ? locationOf(*function) : std::nullopt;
    if (!location) {
        m_sourceMessage =
            QStringLiteral("Source is unavailable on this computer; recorded costs remain visible.");
        refreshSourceTable();
        Q_EMIT sourceShown();
        co_return;
    }
    refreshSourceTable();
    const QString path = location->file;
    auto read = [path] { return InspectorSourcePreview::read(path); };
    InspectorSourcePreview preview = co_await runInBackground(std::move(read));
    if (!self || request != m_sourceRequest) {
        co_return;
    }
    m_sourceText = std::move(preview.lines);
    m_sourceMessage = std::move(preview.message);
    refreshSourceTable();
    Q_EMIT sourceShown();
}

void InspectorProfileExplorer::refreshSourceTable()
{
    if (m_sourceLines == nullptr) {
        return;
    }
    const InspectorProfileFunction *function = selected();
    m_sourceNote->setText(m_sourceMessage.value_or(QString()));
    m_sourceNote->setVisible(m_sourceMessage.has_value());
    std::vector<InspectorProfileLine> lines =
        function ? m_index->lines(function->id()) : std::vector<InspectorProfileLine>{};
    const bool hasLines = !lines.empty();
    m_sourceLines->setRows(m_profile.get(), selectedMetric(), function ? function->file : QString(),
                           std::move(lines), m_sourceText, m_projectDirectory);
    m_sourceTable->setVisible(hasLines);
    m_noLines->setVisible(function != nullptr && !hasLines);
    m_noSelection->setVisible(function == nullptr);
}

} // namespace kiv
