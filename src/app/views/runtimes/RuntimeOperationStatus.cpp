#include "app/views/runtimes/RuntimeOperationStatus.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>

#include "app/model/AppRuntimeChanges.h"
#include "app/support/MiniProgress.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "core/runtimechanges/RuntimeSiteWorkflow.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "core/runtimes/RuntimeManager.h"

namespace kiv {

namespace {

constexpr int lineHeight = 18;

} // namespace

QString RuntimeOperationStatus::description(const RuntimesContext &context)
{
    const RuntimeInstallQueue &queue = *context.downloads;
    const RuntimeManager &runtimes = *context.runtimes;
    if (const std::optional<RuntimeRelease> &active = queue.activeRelease()) {
        QString text = queue.progress(*active);
        const int waiting = queue.pendingCount() - 1;
        if (waiting >= 1) {
            text += QStringLiteral(" · ") + QString::number(waiting) + QStringLiteral(" queued");
        }
        return text;
    }
    if (queue.pendingCount() > 0) {
        return QString::number(queue.pendingCount()) + QStringLiteral(" downloads queued");
    }
    if (runtimes.isBusy()) {
        return runtimes.operation();
    }
    if (context.siteWorkflow->isBusy()) {
        return QStringLiteral("Applying runtime changes…");
    }
    if (runtimes.isRefreshing()) {
        return QStringLiteral("Refreshing installed versions…");
    }
    if (const std::optional<QDateTime> &checked = runtimes.catalogUpdatedAt()) {
        return QStringLiteral("Checked ") +
               QLocale().toString(checked->toLocalTime().time(), QLocale::ShortFormat);
    }
    return {};
}

RuntimeOperationStatus::RuntimeOperationStatus(RuntimesContext context, QWidget *parent)
    : QWidget(parent)
    , m_context(std::move(context))
{
    setObjectName(QStringLiteral("operationStatus"));
    setFixedHeight(lineHeight);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Spacing::snugStep);
    m_busy = miniProgress(QStringLiteral("Runtime operation in progress"), this);
    m_busy->setObjectName(QStringLiteral("operationBusy"));
    layout->addWidget(m_busy);
    m_text = secondaryLine(QString(), this);
    m_text->setObjectName(QStringLiteral("operationText"));
    layout->addWidget(m_text);
    layout->addStretch(1);
    m_cancelAll = new QPushButton(QStringLiteral("Cancel All"), this);
    m_cancelAll->setObjectName(QStringLiteral("cancelAllDownloads"));
    m_cancelAll->setAccessibleName(QStringLiteral("Cancel All"));
    connect(m_cancelAll, &QPushButton::clicked, this, [this] { m_context.downloads->cancelAll(); });
    layout->addWidget(m_cancelAll);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("cancelRuntimeOperation"));
    m_cancel->setAccessibleName(QStringLiteral("Cancel"));
    connect(m_cancel, &QPushButton::clicked, this, [this] { m_context.runtimes->cancelOperation(); });
    layout->addWidget(m_cancel);
    refresh();
}

void RuntimeOperationStatus::refresh()
{
    m_busy->setVisible(m_context.changes->isOperationInProgress() || m_context.runtimes->isRefreshing());
    const QString text = description(m_context);
    m_text->setText(text);
    m_text->setToolTip(plainToolTip(text));
    const bool queued = m_context.downloads->pendingCount() >= 1;
    m_cancelAll->setVisible(queued);
    m_cancel->setVisible(!queued && m_context.runtimes->canCancelOperation());
}

} // namespace kiv
