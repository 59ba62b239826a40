#include "app/views/debugger/PHPExtensionPage.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/model/AppRuntimeChanges.h"
#include "app/model/BackgroundTask.h"
#include "app/model/OperationRunner.h"
#include "app/support/BusyLine.h"
#include "app/support/ErrorLine.h"
#include "app/support/PageHeading.h"
#include "app/support/PhpTargetPicker.h"
#include "app/support/PickerItems.h"
#include "app/support/ScrollingPage.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"

namespace kiv {

PHPExtensionPage::PHPExtensionPage(QWidget &page, const DebuggerPageContext &context, const Setup &setup)
    : QObject(&page)
    , m_context(context)
    , m_setup(setup)
    , m_installation(setup.installation)
{
    m_picker = new PhpTargetPicker(&page);
    m_targets = std::make_unique<DebuggerPageTargets>(*m_context.sites, *m_context.runtimes,
                                                      *m_context.viewState, *m_picker, setup.fallback);
    page.setObjectName(setup.pageName);
    const ScrollingPage *frame = ScrollingPage::fill(&page, {.spacing = Spacing::debuggerSectionSpacing,
                                                             .vertical = Qt::ScrollBarAlwaysOn,
                                                             .horizontal = Qt::ScrollBarAlwaysOff});
    m_content = frame->content();
    m_column = frame->column();
    m_column->addWidget(new PageHeading(setup.title, setup.subtitle, setup.symbol, m_content));
    m_errorLine = new ErrorLine(m_content);
    m_errorLine->setObjectName(setup.errorName);
    m_column->addWidget(m_errorLine);
    connect(m_installation, &BackgroundTask::idle, this, &PHPExtensionPage::installationEnded);
}

// An install the page started goes on without it; its Cancel, or shut-down, ends it.
PHPExtensionPage::~PHPExtensionPage() = default;

QComboBox *PHPExtensionPage::makeRuntimePicker(const QString &objectName, const QString &accessibleName,
                                               QWidget *parent)
{
    m_runtimePicker = m_picker->makeRuntimePicker(objectName, accessibleName, parent);
    return m_runtimePicker;
}

void PHPExtensionPage::showTargets(bool runtimePickable)
{
    const std::optional<Site> current = site();
    const std::optional<RuntimeInstallation> effective = runtime();
    std::vector<PickerItem> runtimeItems;
    for (const RuntimeInstallation &installation : runtimes()) {
        runtimeItems.push_back(
            {QStringLiteral("PHP ") + installation.version + QStringLiteral(" · ") + installation.source,
             installation.id()});
    }
    m_picker->showRuntimes(runtimeItems, effective ? QVariant(effective->id()) : QVariant());
    m_runtimePicker->setEnabled(runtimePickable);
    std::vector<PickerItem> siteItems;
    for (const Site &candidate : phpSites()) {
        siteItems.push_back({candidate.name, candidate.id.toString()});
    }
    m_picker->showSites(siteItems, current ? QVariant(current->id.toString()) : QVariant());
}

void PHPExtensionPage::setError(const std::optional<QString> &error)
{
    m_error = error;
    m_errorLine->setMessage(error);
}

PHPExtensionPage::Controls PHPExtensionPage::makeControls(QWidget *parent)
{
    const QString &name = m_setup.extension;
    m_controls.install =
        new QPushButton(Symbols::icon(QStringLiteral("arrow.down.circle")), QString(), parent);
    m_controls.install->setObjectName(QStringLiteral("install") + name);
    m_controls.install->setDefault(true);
    m_controls.manage = new QToolButton(parent);
    m_controls.manage->setObjectName(QStringLiteral("manage") + name);
    m_controls.manage->setText(QStringLiteral("Manage"));
    m_controls.manage->setAccessibleName(QStringLiteral("Manage"));
    m_controls.manage->setPopupMode(QToolButton::InstantPopup);
    auto *menu = new QMenu(m_controls.manage);
    m_importAction =
        menu->addAction(Symbols::icon(m_setup.importSymbol), QStringLiteral("Import Extension…"));
    m_importAction->setObjectName(QStringLiteral("import") + name);
    m_checkAction = menu->addAction(Symbols::icon(QStringLiteral("arrow.clockwise")),
                                    QStringLiteral("Check for Updates"));
    m_checkAction->setObjectName(QStringLiteral("check") + name + QStringLiteral("Updates"));
    m_removeSeparator = menu->addSeparator();
    m_removeAction =
        menu->addAction(Symbols::icon(QStringLiteral("trash")), QStringLiteral("Remove ") + name);
    m_removeAction->setObjectName(QStringLiteral("remove") + name);
    m_controls.manage->setMenu(menu);

    m_controls.progress = new BusyLine(parent);
    m_controls.progress->setObjectName(m_setup.prefix + QStringLiteral("Progress"));
    m_controls.progress->setCancellable(true);
    m_controls.inUse =
        secondaryText(QStringLiteral("Turn off ") + name +
                          QStringLiteral(" for its sites before reinstalling or removing the extension."),
                      parent, true);
    m_controls.inUse->setObjectName(m_setup.prefix + QStringLiteral("InUse"));
    m_controls.latest = secondaryText(QString(), parent, true);
    m_controls.latest->setObjectName(m_setup.prefix + QStringLiteral("Latest"));
    m_controls.sourceNote = secondaryText(QString(), parent, true);
    m_controls.sourceNote->setObjectName(m_setup.prefix + QStringLiteral("SourceNote"));

    connect(m_controls.install, &QPushButton::clicked, this, &PHPExtensionPage::installRequested);
    connect(m_importAction, &QAction::triggered, this, &PHPExtensionPage::importRequested);
    connect(m_checkAction, &QAction::triggered, this, &PHPExtensionPage::checkRequested);
    connect(m_removeAction, &QAction::triggered, this, &PHPExtensionPage::removeRequested);
    // Only the page's own install or import is cancelled; one started elsewhere goes on.
    connect(m_controls.progress, &BusyLine::cancelRequested, this, [this] { m_installation->cancel(); });
    return m_controls;
}

void PHPExtensionPage::show(const Shown &shown)
{
    const bool busy = isBlocked(shown.installing);
    const QString &name = m_setup.extension;
    m_controls.install->setText(
        (shown.installed ? QStringLiteral("Reinstall ") : QStringLiteral("Install ")) + name);
    m_controls.install->setEnabled(shown.runtime && shown.runtime->isManaged() && shown.supported && !busy &&
                                   !shown.inUse);
    m_controls.manage->setEnabled(!busy);
    m_importAction->setEnabled(shown.runtime && !shown.inUse);
    m_checkAction->setEnabled(!shown.checkingForUpdates);
    m_removeSeparator->setVisible(shown.installed);
    m_removeAction->setVisible(shown.installed);
    m_removeAction->setEnabled(!shown.inUse);
    m_controls.progress->setText(shown.installing ? shown.progress : QString());
    m_controls.progress->setVisible(shown.installing);
    m_controls.inUse->setVisible(shown.inUse);
    m_controls.latest->setVisible(shown.latest.has_value());
    m_controls.latest->setText(shown.latest.value_or(QString()));
    const QString sourceNote =
        !shown.runtime ? QString()
        : !shown.runtime->isManaged()
            ? QStringLiteral(
                  "Choose a KIV PHP download for one-click installation, or import an extension for "
                  "this external runtime.")
        : shown.unavailable
            ? QString()
            : QStringLiteral("Prebuilt downloads are ready to use. No developer tools are needed.");
    m_controls.sourceNote->setText(sourceNote);
    m_controls.sourceNote->setVisible(!sourceNote.isEmpty());
}

bool PHPExtensionPage::isBlocked(bool managerInstalling) const
{
    return managerInstalling || m_installation->isActive() ||
           m_context.runtimeChanges->isOperationInProgress();
}

bool PHPExtensionPage::isInstalling() const
{
    return m_installation->isActive();
}

void PHPExtensionPage::startInstallation(RuntimeInstallation runtime, RunStep step)
{
    m_installation->replace(
        [this, runtime = std::move(runtime), step = std::move(step)](CancellationToken cancel) {
            return reconfigure(runtime, step, std::move(cancel));
        });
}

void PHPExtensionPage::cancelInstallation()
{
    m_installation->cancel();
}

QCoro::Task<> PHPExtensionPage::reconfigure(RuntimeInstallation runtime, RunStep step,
                                            CancellationToken cancel)
{
    QPointer<PHPExtensionPage> self(this);
    // The run may outlive the page; its failure is then said where the window says others.
    OperationRunner *runner = &*m_context.runner;
    try {
        co_await m_context.runtimeChanges->reconfigurePHPRuntime(std::move(runtime), std::move(step), cancel);
        if (self) {
            setError(std::nullopt);
        }
    } catch (const CancellationError &) {
    } catch (const std::exception &failure) {
        // A failure while cancelling counts as the cancellation, which shows nothing.
        if (cancel.isCancelled()) {
        } else if (self) {
            setError(describeError(failure));
        } else {
            runner->reportUnawaitedFailure(describeError(failure));
        }
    }
}

} // namespace kiv
