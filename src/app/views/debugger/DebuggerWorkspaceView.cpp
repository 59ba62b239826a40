#include "app/views/debugger/DebuggerWorkspaceView.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/support/Divider.h"
#include "app/support/Spacing.h"
#include "app/views/debugger/DebuggerView.h"
#include "app/views/debugger/SPXView.h"
#include "core/foundation/KIVIdentity.h"
#include "platform/defaults/UserDefaults.h"

namespace kiv {

namespace {

const QString xdebugTool = QStringLiteral("xdebug");
const QString spxTool = QStringLiteral("spx");
constexpr int barHorizontalPadding = 18;
constexpr int barVerticalPadding = 10;

} // namespace

DebuggerWorkspaceView::DebuggerWorkspaceView(DebuggerPageContext context, QWidget *parent)
    : QWidget(parent)
    , m_context(context)
    , m_defaults(KIVIdentity::userDefaults())
{
    setObjectName(QStringLiteral("debuggerWorkspace"));
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);

    auto *bar = new QHBoxLayout;
    bar->setContentsMargins(barHorizontalPadding, barVerticalPadding, barHorizontalPadding,
                            barVerticalPadding);
    m_picker = new QComboBox(this);
    m_picker->setObjectName(QStringLiteral("debuggerTool"));
    m_picker->setAccessibleName(QStringLiteral("Tool"));
    m_picker->setFixedWidth(Spacing::debuggerTargetPickerWidth);
    m_picker->addItem(QStringLiteral("Xdebug"), xdebugTool);
    m_picker->addItem(QStringLiteral("SPX Profiler"), spxTool);
    bar->addWidget(m_picker);
    bar->addStretch();
    m_layout->addLayout(bar);
    auto *divider = new Divider(this);
    m_layout->addWidget(divider);

    const QString stored = m_defaults->value(toolKey).value_or(QVariant(xdebugTool)).toString();
    const QString tool = stored == spxTool ? spxTool : xdebugTool;
    // A stored word that names no tool shows the Xdebug page with neither segment chosen.
    m_picker->setCurrentIndex(m_picker->findData(stored));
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
        m_page = new SPXView(m_context, this);
    } else {
        m_page = new DebuggerView(m_context, this);
    }
    m_layout->addWidget(m_page, 1);
}

} // namespace kiv
