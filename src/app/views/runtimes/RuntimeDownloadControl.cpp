#include "app/views/runtimes/RuntimeDownloadControl.h"

#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include "app/model/AppRuntimeChanges.h"
#include "app/support/MiniProgress.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/SymbolLine.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/runtimes/InstalledLabel.h"
#include "app/views/runtimes/PHPPreviewInstallSheet.h"
#include "core/runtimes/PHPPreviewDisclosure.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "core/runtimes/RuntimeManager.h"

namespace kiv {

namespace {

QToolButton *symbolButton(const QString &symbol, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setIcon(Symbols::icon(symbol));
    button->setAutoRaise(true);
    button->setIconSize(QSize(Spacing::smallSymbolSize, Spacing::smallSymbolSize));
    return button;
}

void queueRelease(AppRuntimeChanges &changes, const RuntimeRelease &release)
{
    if (changes.canQueueDownloads()) {
        changes.install(release);
    }
}

} // namespace

RuntimeDownloadControl::RuntimeDownloadControl(const RuntimesContext &context, RuntimeRelease release,
                                               std::optional<QString> title, QWidget *parent)
    : QWidget(parent)
    , m_runtimes(context.runtimes)
    , m_downloads(context.downloads)
    , m_changes(context.changes)
    , m_release(std::move(release))
    , m_title(std::move(title))
{
    setObjectName(QStringLiteral("downloadControl"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Spacing::snugStep);
    m_clock = plainLabel(this);
    m_clock->setObjectName(QStringLiteral("queuedSymbol"));
    showSymbol(m_clock, QStringLiteral("clock"), Spacing::smallSymbolSize);
    layout->addWidget(m_clock);
    m_busy = miniProgress(QStringLiteral("Installing ") + releaseName(), this);
    m_busy->setObjectName(QStringLiteral("installBusy"));
    layout->addWidget(m_busy);
    m_state = secondaryLine(QString(), this);
    m_state->setObjectName(QStringLiteral("downloadState"));
    layout->addWidget(m_state);

    m_failure = symbolButton(QStringLiteral("exclamationmark.circle"), this);
    m_failure->setObjectName(QStringLiteral("installFailure"));
    m_failure->setAccessibleName(QStringLiteral("Why %1 could not install").arg(releaseName()));
    connect(m_failure, &QToolButton::clicked, this, &RuntimeDownloadControl::showFailure);
    layout->addWidget(m_failure);

    m_cancel = symbolButton(QStringLiteral("xmark.circle.fill"), this);
    m_cancel->setObjectName(QStringLiteral("cancelDownload"));
    const QString cancelText = QStringLiteral("Cancel %1 download").arg(releaseName());
    m_cancel->setToolTip(cancelText);
    m_cancel->setAccessibleName(cancelText);
    connect(m_cancel, &QToolButton::clicked, this, [this] { m_downloads->cancel(m_release); });
    layout->addWidget(m_cancel);

    m_install = new QPushButton(this);
    m_install->setObjectName(QStringLiteral("installButton"));
    connect(m_install, &QPushButton::clicked, this, &RuntimeDownloadControl::install);
    layout->addWidget(m_install);

    m_installed = new InstalledLabel(this);
    layout->addWidget(m_installed);
    refresh();
}

QString RuntimeDownloadControl::releaseName() const
{
    return title(m_release.family) + QLatin1Char(' ') + m_release.version;
}

void RuntimeDownloadControl::refresh()
{
    using Kind = RuntimeInstallQueue::Status::Kind;
    const RuntimeInstallQueue &queue = *m_downloads;
    const std::optional<RuntimeInstallQueue::Status> status = queue.status(m_release);
    // Asked of the status itself: an optional copy of its kind has g++ 12 -O2 warn it may be unset.
    const auto is = [&status](Kind kind) { return status && status->kind == kind; };
    const bool queued = is(Kind::queued);
    const bool running = is(Kind::running) || is(Kind::cancelling);
    const bool failed = is(Kind::failed);
    const bool cancelled = is(Kind::cancelled);
    const bool settled = !queued && !running && !failed;

    m_clock->setVisible(queued);
    m_busy->setVisible(running);
    // A cancelled download says so beside its Retry, as a failed one shows why.
    m_state->setVisible(queued || running || cancelled);
    m_cancel->setVisible(queued || running);
    m_cancel->setEnabled(!is(Kind::cancelling));
    m_failure->setVisible(failed);
    if (queued) {
        m_state->setText(QStringLiteral("Queued"));
        m_state->setToolTip(
            QStringLiteral("Position %1 in the download queue").arg(queue.position(m_release).value_or(1)));
    } else if (running) {
        m_state->setText(is(Kind::cancelling) ? QStringLiteral("Cancelling…")
                                              : QStringLiteral("Installing…"));
        m_state->setToolTip(plainToolTip(queue.progress(m_release)));
    } else if (cancelled) {
        m_state->setText(QStringLiteral("Cancelled"));
        m_state->setToolTip(QStringLiteral("The download was cancelled before it finished."));
    }
    m_failureText = failed ? status->failure : QString();
    m_failure->setToolTip(plainToolTip(m_failureText));

    const bool showInstalled = settled && m_release.isInstalled;
    m_installed->setVisible(showInstalled);
    m_install->setVisible(failed || (settled && !showInstalled));
    QString buttonTitle;
    if (failed || is(Kind::cancelled)) {
        buttonTitle = QStringLiteral("Retry");
    } else {
        buttonTitle = m_title.value_or(m_release.actionTitle());
    }
    m_install->setText(buttonTitle);
    m_install->setAccessibleName(buttonTitle + QLatin1Char(' ') + releaseName());
    m_install->setEnabled(m_changes->canQueueDownloads());
}

void RuntimeDownloadControl::install()
{
    using Kind = RuntimeInstallQueue::Status::Kind;
    const std::optional<RuntimeInstallQueue::Status> status = m_downloads->status(m_release);
    // A retry asks again for the release as it was requested, not as the row classifies it now.
    const bool ended = status && (status->kind == Kind::cancelled || status->kind == Kind::failed);
    const RuntimeRelease requested = ended ? m_downloads->requestedRelease(m_release) : m_release;
    if (PHPPreviewDisclosure::requiresConfirmation(requested, m_runtimes->installations())) {
        // The page's window holds the sheet: the page rebuilds its rows, this control among
        // them, whenever a line changes, and the user's answer must outlive that.
        auto *sheet = new PHPPreviewInstallSheet(requested.version, window());
        connect(sheet, &PHPPreviewInstallSheet::installRequested, sheet,
                [changes = m_changes, requested] { queueRelease(*changes, requested); });
        sheet->open();
        return;
    }
    queue(requested);
}

void RuntimeDownloadControl::queue(const RuntimeRelease &release)
{
    queueRelease(*m_changes, release);
}

void RuntimeDownloadControl::showFailure()
{
    auto *popover = new QFrame(this, Qt::Popup);
    popover->setObjectName(QStringLiteral("installFailurePopover"));
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setFrameShape(QFrame::StyledPanel);
    popover->setFixedWidth(Spacing::downloadPopoverWidth);
    auto *layout = new QVBoxLayout(popover);
    layout->setContentsMargins(Spacing::popoverInset, Spacing::popoverInset, Spacing::popoverInset,
                               Spacing::popoverInset);
    layout->setSpacing(Spacing::relatedStep);
    auto *heading = plainLabel(QStringLiteral("Couldn’t install %1").arg(releaseName()), popover);
    heading->setFont(TextStyles::headline(heading->font()));
    layout->addWidget(heading);
    auto *message = plainLabel(m_failureText, popover);
    message->setObjectName(QStringLiteral("installFailureMessage"));
    message->setWordWrap(true);
    message->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(message);
    popover->adjustSize();
    popover->move(m_failure->mapToGlobal(QPoint(0, m_failure->height())));
    popover->show();
}

} // namespace kiv
