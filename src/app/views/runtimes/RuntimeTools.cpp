#include "app/views/runtimes/RuntimeTools.h"

#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include "app/model/AppRuntimeChanges.h"
#include "app/model/AppViewState.h"
#include "app/model/OperationRunner.h"
#include "app/support/Divider.h"
#include "app/support/MiniProgress.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/runtimes/RuntimeActions.h"
#include "core/creators/PHPDeveloperTools.h"
#include "core/foundation/ErrorReply.h"
#include "core/runtimes/ComposerUpdates.h"
#include "core/runtimes/RuntimeManager.h"

namespace kiv {

namespace {

constexpr int composerRowHeight = 30;

QCoro::Task<> composerAction(QPointer<RuntimeManager> manager, QPointer<AppViewState> state)
{
    RuntimeManager &runtimes = *manager;
    const ComposerUpdateStatus status = runtimes.composerUpdateStatus();
    if (!runtimes.composerPath()) {
        co_await runtimes.installComposer();
    } else if (runtimes.composerIsManaged() && status.kind == ComposerUpdateStatus::Kind::available) {
        co_await runtimes.updateComposer();
    } else {
        co_await runtimes.checkComposerForUpdates();
    }
    if (manager && state && manager->lastError()) {
        state->setError(manager->lastError());
    }
}

QCoro::Task<> toolAction(QPointer<RuntimeManager> runtimes, PHPDeveloperTools *developerTools,
                         QPointer<AppViewState> state, PHPDeveloperTool tool)
{
    // The tools belong to the model, as the workflow and the state do: they live while those do.
    PHPDeveloperTools &tools = *developerTools;
    if (tools.installed().count(tool) && !tools.hasUpdate(tool)) {
        co_await tools.check(tool);
    } else {
        const std::optional<RuntimeInstallation> php = runtimes->defaultInstallation(RuntimeFamily::php);
        const std::optional<QString> composer = runtimes->composerPath();
        if (!php || !composer) {
            co_return;
        }
        co_await tools.install(tool, *php, *composer);
    }
    if (runtimes && state && tools.error()) {
        state->setError(tools.error());
    }
}

} // namespace

RuntimeTools::RuntimeTools(const RuntimesContext &context, QWidget *parent)
    : QWidget(parent)
    , m_runner(context.runner)
    , m_runtimes(context.runtimes)
    , m_changes(context.changes)
    , m_developerTools(context.developerTools)
    , m_state(context.viewState)
{
    setObjectName(QStringLiteral("runtimeTools"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *title = secondaryLine(QStringLiteral("Tools"), this);
    title->setFont(TextStyles::headline(title->font()));
    layout->addWidget(title);
    layout->addSpacing(Spacing::relatedStep);

    auto *composer = new QWidget(this);
    composer->setObjectName(QStringLiteral("composerRow"));
    composer->setMinimumHeight(composerRowHeight);
    auto *composerLayout = new QHBoxLayout(composer);
    composerLayout->setContentsMargins(0, 0, 0, 0);
    composerLayout->setSpacing(Spacing::rowStep);
    composerLayout->addWidget(plainLabel(QStringLiteral("Composer"), composer));
    m_composerDescription = secondaryLine({}, composer);
    m_composerDescription->setObjectName(QStringLiteral("composerDescription"));
    composerLayout->addWidget(m_composerDescription);
    composerLayout->addStretch(1);
    m_composerAction = new QPushButton(composer);
    m_composerAction->setObjectName(QStringLiteral("composerAction"));
    connect(m_composerAction, &QPushButton::clicked, this, &RuntimeTools::runComposerAction);
    composerLayout->addWidget(m_composerAction);
    layout->addWidget(composer);
    for (const PHPDeveloperTool tool : PHPDeveloperToolCatalog::allCases) {
        layout->addWidget(new Divider(this));
        layout->addWidget(makeToolRow(tool));
    }
    m_operation = secondaryLine({}, this);
    m_operation->setObjectName(QStringLiteral("toolOperation"));
    m_operation->setAlignment(Qt::AlignHCenter);
    layout->addWidget(m_operation);
    connect(m_developerTools, &PHPDeveloperTools::changed, this, &RuntimeTools::refresh);
    refresh();
}

QWidget *RuntimeTools::makeToolRow(PHPDeveloperTool tool)
{
    const QString name = PHPDeveloperToolCatalog::title(tool);
    auto *row = new QWidget(this);
    row->setObjectName(QStringLiteral("tool-") + PHPDeveloperToolCatalog::identifier(tool));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, Spacing::lineStep, 0, Spacing::lineStep);
    layout->setSpacing(Spacing::rowStep);
    auto *title = plainLabel(name, row);
    QFont medium = title->font();
    medium.setWeight(QFont::Medium);
    title->setFont(medium);
    layout->addWidget(title);
    ToolRow controls;
    controls.version = secondaryLine({}, row);
    controls.version->setObjectName(QStringLiteral("toolVersion"));
    layout->addWidget(controls.version);
    controls.upToDate = secondaryLine(QStringLiteral("Up to date"), row);
    controls.upToDate->setObjectName(QStringLiteral("toolUpToDate"));
    layout->addWidget(controls.upToDate);
    layout->addStretch(1);
    controls.busy = miniProgress(name + QStringLiteral(" operation in progress"), row);
    layout->addWidget(controls.busy);
    controls.action = new QPushButton(row);
    controls.action->setObjectName(QStringLiteral("toolAction"));
    connect(controls.action, &QPushButton::clicked, this, [this, tool] { runToolAction(tool); });
    layout->addWidget(controls.action);
    controls.menu = new QToolButton(row);
    controls.menu->setObjectName(QStringLiteral("toolMenu"));
    controls.menu->setIcon(Symbols::icon(QStringLiteral("ellipsis.circle")));
    controls.menu->setAutoRaise(true);
    controls.menu->setPopupMode(QToolButton::InstantPopup);
    TextStyles::hideMenuIndicator(controls.menu);
    controls.menu->setAccessibleName(name + QStringLiteral(" actions"));
    auto *menu = new QMenu(controls.menu);
    menu->addAction(QStringLiteral("Show in File Manager"), this,
                    [this, tool] {
                        RuntimeActions::openWithDefaultApplication(
                            m_state, PHPDeveloperToolCatalog::directory(tool, m_runtimes->root()));
                    })
        ->setObjectName(QStringLiteral("showToolInFileManager"));
    menu->addAction(QStringLiteral("Uninstall"), this,
                    [this, tool] {
                        try {
                            m_developerTools->remove(tool);
                        } catch (...) {
                            m_state->setError(errorReply(std::current_exception()).sentence);
                        }
                    })
        ->setObjectName(QStringLiteral("uninstallTool"));
    controls.menu->setMenu(menu);
    layout->addWidget(controls.menu);
    m_tools.emplace(tool, controls);
    return row;
}

bool RuntimeTools::isComposerManaged() const
{
    return ComposerUpdates::isManaged(m_runtimes->composerPath(), m_runtimes->binDirectory());
}

bool RuntimeTools::hasPHP() const
{
    const std::vector<RuntimeInstallation> &installations = m_runtimes->installations();
    return std::any_of(
        installations.begin(), installations.end(),
        [](const RuntimeInstallation &installation) { return installation.family == RuntimeFamily::php; });
}

QString RuntimeTools::composerDescription() const
{
    const RuntimeManager &runtimes = *m_runtimes;
    if (!runtimes.composerPath()) {
        return QStringLiteral("Not installed");
    }
    if (!runtimes.composerVersion() && runtimes.isReadingComposerVersion()) {
        return QStringLiteral("Checking…");
    }
    const QString version = runtimes.composerVersion().value_or(QStringLiteral("Version unavailable"));
    const ComposerUpdateStatus &status = runtimes.composerUpdateStatus();
    using Kind = ComposerUpdateStatus::Kind;
    switch (status.kind) {
    case Kind::current:
        return version + QStringLiteral(" · Up to date");
    case Kind::available:
        if (isComposerManaged()) {
            return version + QStringLiteral(" · Update available");
        }
        return version + QStringLiteral(" · ") + status.version + QStringLiteral(" available through ") +
               (runtimes.composerSource() == QLatin1String("Homebrew")
                    ? QStringLiteral("Homebrew")
                    : QStringLiteral("the original installer"));
    case Kind::unknownVersion:
        return QStringLiteral("Version unavailable · Latest: ") + status.version;
    case Kind::failed:
        return version + QStringLiteral(" · Couldn’t check for updates");
    case Kind::notChecked:
    case Kind::checking:
        break;
    }
    return version;
}

QString RuntimeTools::composerActionTitle() const
{
    const RuntimeManager &runtimes = *m_runtimes;
    const ComposerUpdateStatus &status = runtimes.composerUpdateStatus();
    if (!runtimes.composerPath()) {
        return QStringLiteral("Install Composer");
    }
    if (status.kind == ComposerUpdateStatus::Kind::checking) {
        return QStringLiteral("Checking…");
    }
    if (isComposerManaged() && status.kind == ComposerUpdateStatus::Kind::available) {
        return QStringLiteral("Update to ") + status.version;
    }
    return QStringLiteral("Check for Updates");
}

void RuntimeTools::refresh()
{
    const RuntimeManager &runtimes = *m_runtimes;
    const PHPDeveloperTools &tools = *m_developerTools;
    const bool busy = m_changes->isOperationInProgress();
    const bool php = hasPHP();
    m_composerDescription->setText(composerDescription());
    m_composerDescription->setToolTip(plainToolTip(
        runtimes.composerPath().value_or(QStringLiteral("Install Composer to manage PHP dependencies."))));
    const QString action = composerActionTitle();
    m_composerAction->setText(action);
    m_composerAction->setAccessibleName(action + QStringLiteral(" for Composer"));
    m_composerAction->setEnabled(!busy && (runtimes.composerPath() || php));
    for (auto &[tool, row] : m_tools) {
        const QString name = PHPDeveloperToolCatalog::title(tool);
        const auto installed = tools.installed().find(tool);
        const bool isInstalled = installed != tools.installed().end();
        const auto latest = tools.latest().find(tool);
        const bool update = tools.hasUpdate(tool);
        row.version->setText(isInstalled ? installed->second : QStringLiteral("Not installed"));
        const bool upToDate = isInstalled && latest != tools.latest().end() && !update;
        row.upToDate->setVisible(upToDate);
        if (upToDate) {
            row.upToDate->setToolTip(plainToolTip(QStringLiteral("Latest version: ") + latest->second));
        }
        row.busy->setVisible(tools.busy() == tool);
        QString title = QStringLiteral("Install");
        QString accessible = QStringLiteral("Install");
        if (isInstalled) {
            title = update ? QStringLiteral("Update") : QStringLiteral("Check for Updates");
            accessible = update ? QStringLiteral("Update") : QStringLiteral("Check for updates to");
        }
        row.action->setText(title);
        row.action->setAccessibleName(accessible + QLatin1Char(' ') + name);
        row.action->setEnabled(!tools.busy() && !busy && php && runtimes.composerPath());
        row.menu->setVisible(isInstalled);
        row.menu->setEnabled(!tools.busy());
    }
    m_operation->setText(tools.operation());
    m_operation->setVisible(!tools.operation().isEmpty());
}

void RuntimeTools::runComposerAction()
{
    m_runner->launch(m_changes, composerAction(m_runtimes.get(), m_state.get()));
}

void RuntimeTools::runToolAction(PHPDeveloperTool tool)
{
    m_runner->launch(m_changes, toolAction(m_runtimes.get(), m_developerTools, m_state.get(), tool));
}

} // namespace kiv
