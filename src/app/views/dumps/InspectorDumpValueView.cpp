#include "app/views/dumps/InspectorDumpValueView.h"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QFontDatabase>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeView>

#include "app/support/BusyLine.h"
#include "app/support/CopyButton.h"
#include "app/support/Launch.h"
#include "app/support/Spacing.h"
#include "app/views/dumps/DumpTreeModel.h"
#include "core/foundation/BackgroundWork.h"
#include "core/inspector/InspectorDumpTree.h"

namespace kiv {

namespace {

constexpr int headerInsetX = 12;
constexpr int headerInsetY = 8;
constexpr int textPadding = 16;
constexpr int dumpValueDetailShortest = 55;
constexpr int detailTallest = 160;

const QString structure = QStringLiteral("Structure");
const QString text = QStringLiteral("Text");

QPlainTextEdit *makeValueText(const QString &name, const QString &accessible, QWidget *parent)
{
    auto *edit = new QPlainTextEdit(parent);
    edit->setObjectName(name);
    edit->setAccessibleName(accessible);
    edit->setReadOnly(true);
    edit->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    edit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    edit->setFrameShape(QFrame::NoFrame);
    return edit;
}

} // namespace

InspectorDumpValueView::InspectorDumpValueView(LaunchReporter reporter, QWidget *parent)
    : QWidget(parent)
    , m_reporter(std::move(reporter))
    , m_tree(new DumpTreeModel(this))
{
    setObjectName(QStringLiteral("dumpValueView"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(headerInsetX, headerInsetY, headerInsetX, headerInsetY);
    auto *picker = new QWidget(this);
    picker->setObjectName(QStringLiteral("valuePresentation"));
    picker->setAccessibleName(QStringLiteral("Value presentation"));
    picker->setFixedWidth(Spacing::dumpValuePickerWidth);
    auto *pickerLayout = new QHBoxLayout(picker);
    pickerLayout->setContentsMargins(0, 0, 0, 0);
    pickerLayout->setSpacing(0);
    m_modes = new QButtonGroup(this);
    for (const QString &title : {structure, text}) {
        auto *button = new QPushButton(title, picker);
        button->setObjectName(title == structure ? QStringLiteral("structureMode")
                                                 : QStringLiteral("textMode"));
        button->setAccessibleName(title);
        button->setCheckable(true);
        button->setChecked(title == structure);
        m_modes->addButton(button);
        pickerLayout->addWidget(button);
    }
    header->addWidget(picker);
    header->addStretch(1);
    m_copy = new CopyButton({}, this);
    m_copy->setObjectName(QStringLiteral("copyNodeDetail"));
    m_copy->setAccessibleName(QStringLiteral("Copy selected value"));
    header->addWidget(m_copy);
    layout->addLayout(header);

    m_content = new QStackedWidget(this);
    m_text = makeValueText(QStringLiteral("valueText"), QStringLiteral("Captured value"), m_content);
    m_text->document()->setDocumentMargin(textPadding);
    m_preparing = new BusyLine(m_content);
    m_preparing->setObjectName(QStringLiteral("preparingValue"));
    m_preparing->setText(QStringLiteral("Preparing value…"));
    auto *preparingPage = new QWidget(m_content);
    auto *preparingLayout = new QVBoxLayout(preparingPage);
    preparingLayout->addStretch(1);
    preparingLayout->addWidget(m_preparing, 0, Qt::AlignCenter);
    preparingLayout->addStretch(1);

    m_structure = new QWidget(m_content);
    auto *structureLayout = new QVBoxLayout(m_structure);
    structureLayout->setContentsMargins(0, 0, 0, 0);
    structureLayout->setSpacing(0);
    m_outline = new QTreeView(m_structure);
    m_outline->setObjectName(QStringLiteral("valueTree"));
    m_outline->setAccessibleName(QStringLiteral("Value structure"));
    m_outline->setModel(m_tree);
    m_outline->setHeaderHidden(true);
    m_outline->setUniformRowHeights(true);
    m_outline->setSelectionMode(QAbstractItemView::SingleSelection);
    m_outline->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_outline->header()->setStretchLastSection(false);
    m_outline->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    m_outline->header()->setSectionResizeMode(1, QHeaderView::Stretch);
    m_outline->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    structureLayout->addWidget(m_outline, 1);
    m_detail = makeValueText(QStringLiteral("nodeDetail"), QStringLiteral("Selected value"), m_structure);
    m_detail->setMinimumHeight(dumpValueDetailShortest);
    m_detail->setMaximumHeight(detailTallest);
    m_detail->setFrameShape(QFrame::StyledPanel);
    structureLayout->addWidget(m_detail);

    m_content->addWidget(m_text);
    m_content->addWidget(preparingPage);
    m_content->addWidget(m_structure);
    layout->addWidget(m_content, 1);

    connect(m_modes, &QButtonGroup::buttonClicked, this, [this] { showContent(); });
    connect(m_outline->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &InspectorDumpValueView::showSelection);
    connect(m_tree, &QAbstractItemModel::modelReset, this, &InspectorDumpValueView::showSelection);
    showContent();
}

InspectorDumpValueView::~InspectorDumpValueView()
{
    m_cancel.cancel();
}

void InspectorDumpValueView::setEvent(const InspectorEvent &event)
{
    const bool sameEvent = m_event && m_event->id() == event.id();
    m_event = event;
    m_text->setPlainText(event.formattedValue());
    if (sameEvent && (isPrepared() || !m_cancel.isCancelled())) {
        return; // its tree is there, or on its way
    }
    m_cancel.cancel();
    m_cancel = CancellationToken();
    m_tree->setPresentation(nullptr);
    launchReported(m_reporter, this, prepare(event, ++m_run, m_cancel));
    showContent();
}

QCoro::Task<> InspectorDumpValueView::prepare(InspectorEvent event, std::uint64_t run,
                                              CancellationToken cancel)
{
    QPointer<InspectorDumpValueView> self(this);
    std::shared_ptr<const InspectorDumpPresentation> prepared;
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    auto work = [event = std::move(event), cancel] {
        return std::make_shared<const InspectorDumpPresentation>(
            InspectorDumpPresentation::build(event, cancel));
    };
    try {
        prepared = co_await runInBackground(std::move(work));
    } catch (...) {
        co_return; // cancelled, or a value the core could not lay out: the text view still shows it
    }
    if (!self || cancel.isCancelled() || run != m_run || !m_event || prepared->eventID != m_event->id()) {
        co_return;
    }
    m_tree->setPresentation(std::move(prepared));
    showContent();
}

QString InspectorDumpValueView::mode() const
{
    return m_modes->checkedButton() ? m_modes->checkedButton()->text() : structure;
}

void InspectorDumpValueView::setMode(const QString &mode)
{
    for (QAbstractButton *button : m_modes->buttons()) {
        button->setChecked(button->text() == mode);
    }
    showContent();
}

bool InspectorDumpValueView::isPrepared() const
{
    return m_event && m_tree->presentation() && m_tree->presentation()->eventID == m_event->id();
}

std::optional<QString> InspectorDumpValueView::selectedNode() const
{
    const QModelIndex current = m_outline->currentIndex();
    if (!isPrepared() || !current.isValid()) {
        return std::nullopt;
    }
    return current.data(DumpTreeModel::nodeIdRole).toString();
}

void InspectorDumpValueView::showContent()
{
    if (mode() != structure) {
        m_content->setCurrentWidget(m_text);
    } else if (!isPrepared()) {
        m_content->setCurrentIndex(1);
    } else {
        m_content->setCurrentWidget(m_structure);
    }
    showSelection();
}

void InspectorDumpValueView::showSelection()
{
    const std::optional<QString> id = selectedNode();
    const InspectorDumpNode *node = id ? m_tree->presentation()->node(id) : nullptr;
    m_detail->setVisible(node != nullptr);
    m_detail->setPlainText(node ? node->detail : QString());
    m_copy->setVisible(node != nullptr && mode() == structure);
    m_copy->setValue(node ? node->detail : QString());
}

} // namespace kiv
