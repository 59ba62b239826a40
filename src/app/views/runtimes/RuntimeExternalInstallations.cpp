#include "app/views/runtimes/RuntimeExternalInstallations.h"

#include <QBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include "app/model/AppRuntimeChanges.h"
#include "app/model/OperationRunner.h"
#include "app/support/DisclosureButton.h"
#include "app/support/LayoutRows.h"
#include "app/support/MiniProgress.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/runtimes/RuntimeActions.h"
#include "app/views/runtimes/SwitchToKIVSheet.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "core/runtimes/RuntimeManager.h"

namespace kiv {

namespace {

constexpr int externalInstallationRowHeight = 26;

QToolButton *cancelButton(const QString &help, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setIcon(Symbols::icon(QStringLiteral("xmark.circle.fill")));
    button->setAutoRaise(true);
    button->setToolTip(plainToolTip(help));
    button->setAccessibleName(help);
    return button;
}

} // namespace

/// One external installation's row and the controls that change with the queue.
struct RuntimeExternalInstallations::Row
{
    RuntimeInstallation installation;
    QWidget *widget = nullptr;
    QWidget *switching = nullptr;
    QLabel *switchingText = nullptr;
    QToolButton *cancelSwitch = nullptr;
    QWidget *queued = nullptr;
    QLabel *queuedText = nullptr;
    QLabel *managedDefault = nullptr;
    QPushButton *switchButton = nullptr;
    QLabel *noTarget = nullptr;
    QAction *useAsDefault = nullptr;
    std::optional<RuntimeSources::TransitionTarget> target;
};

RuntimeExternalInstallations::RuntimeExternalInstallations(RuntimesContext context, RuntimeFamily family,
                                                           SettingsRequest settings, QWidget *parent)
    : QWidget(parent)
    , m_context(std::move(context))
    , m_family(family)
    , m_settings(std::move(settings))
{
    setObjectName(QStringLiteral("externalInstallations"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *label = new QHBoxLayout;
    label->setSpacing(Spacing::snugStep);
    m_toggle = new DisclosureButton(QStringLiteral("Other installations"), this);
    m_toggle->setObjectName(QStringLiteral("otherInstallations"));
    label->addWidget(m_toggle);
    m_count = secondaryLine(QString(), this, false);
    m_count->setObjectName(QStringLiteral("otherInstallationCount"));
    label->addWidget(m_count);
    m_includesDefault = secondaryLine(QStringLiteral("Includes current default"), this);
    m_includesDefault->setObjectName(QStringLiteral("includesDefault"));
    label->addWidget(m_includesDefault);
    label->addStretch(1);
    layout->addLayout(label);

    m_content = new QWidget(this);
    m_content->setObjectName(QStringLiteral("otherInstallationRows"));
    m_rowsLayout = new QVBoxLayout(m_content);
    m_rowsLayout->setContentsMargins(0, Spacing::relatedStep, 0, 0);
    m_rowsLayout->setSpacing(Spacing::relatedStep);
    auto *intro = secondaryLine(
        QStringLiteral("Installed outside KIV. Switch to a KIV-managed version to receive updates "
                       "here. The original installation and project pins are kept."),
        m_content);
    intro->setWordWrap(true);
    m_rowsLayout->addWidget(intro);
    m_content->setVisible(false);
    layout->addWidget(m_content);
    connect(m_toggle, &QToolButton::toggled, m_content, &QWidget::setVisible);
    refresh();
}

RuntimeExternalInstallations::~RuntimeExternalInstallations() = default;

void RuntimeExternalInstallations::refresh()
{
    const std::vector<RuntimeInstallation> installations =
        RuntimeSources::externalInstallations(m_context.runtimes->installations(), m_family);
    if (installations != m_shown) {
        rebuild(installations);
    }
    setVisible(!installations.empty());
    m_count->setText(QString::number(installations.size()));
    m_includesDefault->setVisible(
        std::any_of(installations.begin(), installations.end(),
                    [](const RuntimeInstallation &found) { return found.isDefault; }));
    for (const std::unique_ptr<Row> &row : m_rows) {
        refreshRow(*row);
    }
}

void RuntimeExternalInstallations::rebuild(const std::vector<RuntimeInstallation> &installations)
{
    m_rows.clear();
    // The intro stays; every row after it is made again.
    removeRows(m_rowsLayout, 1);
    m_shown = installations;
    for (const RuntimeInstallation &installation : installations) {
        std::unique_ptr<Row> row = makeRow(installation);
        m_rowsLayout->addWidget(row->widget);
        m_rows.push_back(std::move(row));
    }
}

std::unique_ptr<RuntimeExternalInstallations::Row>
RuntimeExternalInstallations::makeRow(const RuntimeInstallation &installation)
{
    const QString family = title(m_family);
    auto row = std::make_unique<Row>();
    row->installation = installation;
    row->widget = new QWidget(m_content);
    row->widget->setObjectName(QStringLiteral("external-") + installation.executablePath);
    row->widget->setMinimumHeight(externalInstallationRowHeight);
    auto *layout = new QHBoxLayout(row->widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Spacing::relatedStep);
    auto *version = plainLabel(installation.version, row->widget);
    version->setObjectName(QStringLiteral("externalVersion"));
    layout->addWidget(version);
    auto *source = secondaryLine(installation.source, row->widget, false);
    source->setObjectName(QStringLiteral("externalSource"));
    layout->addWidget(source);
    if (installation.isDefault) {
        auto *isDefault = secondaryLine(QStringLiteral("Default"), row->widget);
        isDefault->setObjectName(QStringLiteral("externalDefault"));
        layout->addWidget(isDefault);
    }
    layout->addStretch(1);
    layout->addWidget(makeSwitching(*row, family));
    layout->addWidget(makeQueued(*row, family));
    Row *rowPointer = row.get();
    row->managedDefault = secondaryLine(QStringLiteral("KIV default"), row->widget);
    row->managedDefault->setObjectName(QStringLiteral("kivDefault"));
    layout->addWidget(row->managedDefault);
    row->switchButton = new QPushButton(QStringLiteral("Switch to KIV…"), row->widget);
    row->switchButton->setObjectName(QStringLiteral("switchToKIV"));
    connect(row->switchButton, &QPushButton::clicked, this, [this, rowPointer] {
        if (rowPointer->target) {
            confirmSwitch(rowPointer->installation, *rowPointer->target);
        }
    });
    layout->addWidget(row->switchButton);
    row->noTarget = secondaryLine(QStringLiteral("No compatible KIV version"), row->widget);
    row->noTarget->setObjectName(QStringLiteral("noCompatibleVersion"));
    row->noTarget->setToolTip(
        QStringLiteral("Check for updates to load a compatible published %1 version.").arg(family));
    layout->addWidget(row->noTarget);
    layout->addWidget(makeActionsMenu(*row));
    return row;
}

/// The note and cancel button shown while this installation switches to a managed one.
QWidget *RuntimeExternalInstallations::makeSwitching(Row &row, const QString &family)
{
    row.switching = new QWidget(row.widget);
    auto *switching = new QHBoxLayout(row.switching);
    switching->setContentsMargins(0, 0, 0, 0);
    switching->setSpacing(Spacing::snugStep);
    switching->addWidget(miniProgress(QStringLiteral("Switching"), row.switching));
    row.switchingText = secondaryLine(QStringLiteral("Switching…"), row.switching);
    row.switchingText->setObjectName(QStringLiteral("switchingText"));
    switching->addWidget(row.switchingText);
    row.cancelSwitch = cancelButton(QStringLiteral("Cancel %1 download").arg(family), row.switching);
    row.cancelSwitch->setObjectName(QStringLiteral("cancelSwitch"));
    connect(row.cancelSwitch, &QToolButton::clicked, this, [this] { m_context.runtimes->cancelOperation(); });
    switching->addWidget(row.cancelSwitch);
    return row.switching;
}

/// The note and cancel button shown while the managed version it would switch to waits in the queue.
QWidget *RuntimeExternalInstallations::makeQueued(Row &row, const QString &family)
{
    Row *rowPointer = &row;
    row.queued = new QWidget(row.widget);
    auto *queued = new QHBoxLayout(row.queued);
    queued->setContentsMargins(0, 0, 0, 0);
    queued->setSpacing(Spacing::snugStep);
    queued->addWidget(miniProgress(QStringLiteral("Queued"), row.queued));
    row.queuedText = secondaryLine({}, row.queued);
    row.queuedText->setObjectName(QStringLiteral("queuedText"));
    queued->addWidget(row.queuedText);
    QToolButton *cancelQueued =
        cancelButton(QStringLiteral("Cancel %1 installation").arg(family), row.queued);
    cancelQueued->setObjectName(QStringLiteral("cancelQueuedSwitch"));
    connect(cancelQueued, &QToolButton::clicked, this, [this, rowPointer] {
        if (rowPointer->target && std::holds_alternative<RuntimeRelease>(*rowPointer->target)) {
            m_context.downloads->cancel(std::get<RuntimeRelease>(*rowPointer->target));
        }
    });
    queued->addWidget(cancelQueued);
    return row.queued;
}

QToolButton *RuntimeExternalInstallations::makeActionsMenu(Row &row)
{
    const QString family = title(m_family);
    const RuntimeInstallation &installation = row.installation;
    auto *menuButton = new QToolButton(row.widget);
    menuButton->setObjectName(QStringLiteral("externalActions"));
    menuButton->setText(QStringLiteral("…"));
    menuButton->setIcon(Symbols::icon(QStringLiteral("ellipsis")));
    menuButton->setAutoRaise(true);
    menuButton->setPopupMode(QToolButton::InstantPopup);
    TextStyles::hideMenuIndicator(menuButton);
    menuButton->setAccessibleName(QStringLiteral("External %1 %2 actions").arg(family, installation.version));
    auto *menu = new QMenu(menuButton);
    menu->addAction(QStringLiteral("Show in File Manager"), this,
                    [this, installation] {
                        RuntimeActions::revealInFileManager(m_context.viewState, installation.executablePath);
                    })
        ->setObjectName(QStringLiteral("showInFileManager"));
    if (m_family == RuntimeFamily::php) {
        menu->addAction(QStringLiteral("Settings…"), this, [this, installation] { m_settings(installation); })
            ->setObjectName(QStringLiteral("externalSettings"));
    }
    if (!installation.isDefault) {
        row.useAsDefault = menu->addAction(QStringLiteral("Use as Default"), this, [this, installation] {
            m_context.runner->launch(
                m_context.changes,
                [](AppRuntimeChanges *changes, RuntimeInstallation chosen) -> QCoro::Task<> {
                    co_await changes->makeDefault(std::move(chosen));
                }(m_context.changes, installation));
        });
        row.useAsDefault->setObjectName(QStringLiteral("useAsDefault"));
    }
    menuButton->setMenu(menu);
    return menuButton;
}

void RuntimeExternalInstallations::refreshRow(Row &row)
{
    using Kind = RuntimeInstallQueue::Status::Kind;
    const RuntimeManager &runtimes = *m_context.runtimes;
    row.target = RuntimeSources::transitionTarget(row.installation, runtimes.installations(),
                                                  runtimes.releases(row.installation.family));
    const bool busy = m_context.changes->isOperationInProgress();
    if (row.useAsDefault) {
        row.useAsDefault->setEnabled(!busy);
    }
    const bool switching = m_activeSwitch == row.installation.executablePath;
    std::optional<RuntimeInstallQueue::Status> status;
    if (row.target && std::holds_alternative<RuntimeRelease>(*row.target)) {
        status = m_context.downloads->status(std::get<RuntimeRelease>(*row.target));
    }
    const bool queued = !switching && status && status->isPending();
    const bool managedDefault = !switching && row.target &&
                                std::holds_alternative<RuntimeInstallation>(*row.target) &&
                                std::get<RuntimeInstallation>(*row.target).isDefault;
    const bool offersSwitch = row.target && !switching && !queued && !managedDefault;
    row.switching->setVisible(switching);
    row.switchingText->setToolTip(plainToolTip(runtimes.operation()));
    row.cancelSwitch->setVisible(runtimes.canCancelOperation());
    row.queued->setVisible(queued);
    if (queued) {
        row.queuedText->setText(status->kind == Kind::queued ? QStringLiteral("Queued…")
                                                             : QStringLiteral("Installing…"));
        row.queuedText->setToolTip(
            plainToolTip(m_context.downloads->progress(std::get<RuntimeRelease>(*row.target))));
    }
    row.managedDefault->setVisible(managedDefault);
    row.switchButton->setVisible(offersSwitch);
    row.noTarget->setVisible(!row.target && !switching);
    if (offersSwitch) {
        const QString version = std::visit([](const auto &target) { return target.version; }, *row.target);
        row.switchButton->setToolTip(
            QStringLiteral("Use KIV %1 %2 by default while keeping this installation.")
                .arg(title(m_family), version));
        row.switchButton->setEnabled(!busy && m_context.changes->canQueueDownloads());
    }
}

void RuntimeExternalInstallations::confirmSwitch(const RuntimeInstallation &external,
                                                 const RuntimeSources::TransitionTarget &target)
{
    auto *sheet = new SwitchToKIVSheet(m_context, external, target, this);
    connect(sheet, &SwitchToKIVSheet::switchRequested, this,
            [this, external, target] { startSwitch(external, target); });
    sheet->open();
}

void RuntimeExternalInstallations::startSwitch(RuntimeInstallation external,
                                               RuntimeSources::TransitionTarget target)
{
    m_activeSwitch = external.executablePath;
    refresh();
    m_context.runner->launch(this, runSwitch(std::move(external), std::move(target)));
}

QCoro::Task<> RuntimeExternalInstallations::runSwitch(RuntimeInstallation external,
                                                      RuntimeSources::TransitionTarget target)
{
    QPointer<RuntimeExternalInstallations> self(this);
    // The workflow carries on when the page goes; it reports the outcome itself.
    QPointer<AppRuntimeChanges> changes(m_context.changes);
    co_await changes->switchExternalToKIV(std::move(external), std::move(target));
    if (!self) {
        co_return;
    }
    m_activeSwitch.reset();
    refresh();
}

} // namespace kiv
