#include "app/views/debugger/DebuggerWorkspaceView.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/support/EmptyPanel.h"
#include "app/views/debugger/DebuggerView.h"
#include "core/foundation/KIVIdentity.h"
#include "platform/defaults/UserDefaults.h"

namespace kiv {

namespace {

const QString xdebugTool = QStringLiteral("xdebug");
const QString spxTool = QStringLiteral("spx");
constexpr int pickerWidth = 250;
constexpr int barHorizontalPadding = 18;
constexpr int barVerticalPadding = 10;

} // namespace

DebuggerWorkspaceView::DebuggerWorkspaceView(AppModel *model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_defaults(KIVIdentity::userDefaults())
{
    setObjectName(QStringLiteral("debuggerWorkspace"));
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);

    auto *bar = new QHBoxLayout;
    bar->setContentsMargins(barHorizontalPadding, barVerticalPadding, barHorizontalPadding, barVerticalPadding);
    m_picker = new QComboBox(this);
    m_picker->setObjectName(QStringLiteral("debuggerTool"));
    m_picker->setAccessibleName(QStringLiteral("Tool"));
    m_picker->setFixedWidth(pickerWidth);
    m_picker->addItem(QStringLiteral("Xdebug"), xdebugTool);
    m_picker->addItem(QStringLiteral("SPX Profiler"), spxTool);
    bar->addWidget(m_picker);
    bar->addStretch();
    m_layout->addLayout(bar);
    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    m_layout->addWidget(divider);

    const QString stored = m_defaults->value(toolKey).value_or(QVariant(xdebugTool)).toString();
    const QString tool = stored == spxTool ? spxTool : xdebugTool;
    m_picker->setCurrentIndex(m_picker->findData(tool));
    showTool(tool);
    connect(m_picker, &QComboBox::currentIndexChanged, this, [this] {
        const QString chosen = m_picker->currentData().toString();
        m_defaults->setValue(toolKey, chosen);
        showTool(chosen);
    });
}

DebuggerWorkspaceView::~DebuggerWorkspaceView() = default;

void DebuggerWorkspaceView::showTool(const QString &tool)
{
    delete m_page;
    if (tool == spxTool) {
        auto *placeholder = new EmptyPanel(QStringLiteral("waveform.path.ecg"), QStringLiteral("SPX Profiler"),
                                           QStringLiteral("The SPX page arrives with a later version of KIV."),
                                           this);
        placeholder->setObjectName(QStringLiteral("spxPlaceholder"));
        m_page = placeholder;
    } else {
        m_page = new DebuggerView(m_model, this);
    }
    m_layout->addWidget(m_page, 1);
}

} // namespace kiv
