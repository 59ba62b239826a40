#include "app/views/settings/UpdatesSettingsPage.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>

#include "app/model/AppSelection.h"
#include "app/model/AppViewState.h"
#include "app/model/OperationRunner.h"
#include "app/support/ErrorLine.h"
#include "app/support/MiniProgress.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/SymbolLine.h"
#include "app/support/TextLabels.h"
#include "app/views/updates/UpdateTimes.h"
#include "app/views/updates/UpdatesAutomaticPreference.h"
#include "core/control/ManagedUpdateBatch.h"
#include "core/upgrades/coordinator/UpdateCoordinator.h"

namespace kiv {

UpdatesSettingsPage::UpdatesSettingsPage(const SettingsWindow::Context &context,
                                         std::function<void()> showMainWindow, QWidget *parent)
    : QWidget(parent)
    , m_updates(context.updates)
    , m_runner(context.runner)
    , m_viewState(context.viewState)
    , m_selection(context.selection)
    , m_showMainWindow(std::move(showMainWindow))
{
    setObjectName(QStringLiteral("updatesSettingsPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(Spacing::pagePadding, Spacing::pagePadding, Spacing::pagePadding,
                               Spacing::pagePadding);
    layout->setSpacing(Spacing::stackSpacing);
    layout->addWidget(makeAppSection());
    layout->addWidget(makeComponentSection());
    layout->addStretch(1);
    connect(m_updates, &UpdateCoordinator::changed, this, &UpdatesSettingsPage::showState);
    connect(&m_updates->batch(), &ManagedUpdateBatch::changed, this, &UpdatesSettingsPage::showState);
    connect(&m_updates->app(), &NativeAppUpdater::changed, this, &UpdatesSettingsPage::showState);
    connect(m_selection, &AppSelection::changed, this, &UpdatesSettingsPage::showState);
    showState();
}

QWidget *UpdatesSettingsPage::makeAppSection()
{
    auto *section = new QGroupBox(QStringLiteral("KIV"), this);
    auto *form = new QFormLayout(section);
    auto *installed = plainLabel(m_updates->app().installedVersion(), section);
    installed->setObjectName(QStringLiteral("appInstalledVersion"));
    form->addRow(QStringLiteral("Installed version"), installed);
    m_appAutomatic = new QCheckBox(QStringLiteral("Automatically check for KIV updates"), section);
    m_appAutomatic->setObjectName(QStringLiteral("appAutomaticallyChecks"));
    m_appAutomatic->setAccessibleName(m_appAutomatic->text());
    connect(m_appAutomatic, &QCheckBox::toggled, this,
            [this](bool automatic) { m_updates->app().setAutomaticallyChecks(automatic); });
    form->addRow(m_appAutomatic);
    m_appAvailableRow = new QWidget(section);
    auto *availableRow = new QHBoxLayout(m_appAvailableRow);
    availableRow->setContentsMargins(0, 0, 0, 0);
    auto *availableIcon = plainLabel(m_appAvailableRow);
    showSymbol(availableIcon, QStringLiteral("arrow.down.circle.fill"), Spacing::smallSymbolSize);
    availableRow->addWidget(availableIcon);
    auto *availableTitle = plainLabel(QStringLiteral("Update available"), m_appAvailableRow);
    availableTitle->setForegroundRole(QPalette::Highlight);
    availableRow->addWidget(availableTitle);
    availableRow->addStretch(1);
    m_appAvailable = plainLabel(m_appAvailableRow);
    m_appAvailable->setObjectName(QStringLiteral("appUpdateAvailable"));
    availableRow->addWidget(m_appAvailable);
    form->addRow(m_appAvailableRow);
    m_appResult = secondaryLine(QString(), section, false);
    m_appResult->setObjectName(QStringLiteral("appUpdateResult"));
    form->addRow(m_appResult);
    auto *row = new QHBoxLayout;
    m_appCheck = new QPushButton(section);
    m_appCheck->setObjectName(QStringLiteral("appUpdateCheck"));
    connect(m_appCheck, &QPushButton::clicked, this, [this] { m_updates->app().check(); });
    row->addWidget(m_appCheck);
    m_appChecking = miniProgress(QStringLiteral("Checking for KIV updates"), section);
    row->addWidget(m_appChecking);
    row->addStretch(1);
    m_appCheckedAt = secondaryText(QString(), section, true);
    m_appCheckedAt->setObjectName(QStringLiteral("appCheckedAt"));
    row->addWidget(m_appCheckedAt);
    form->addRow(row);
    m_appError = new ErrorLine(section);
    m_appError->setObjectName(QStringLiteral("appUpdateError"));
    form->addRow(m_appError);
    form->addRow(
        secondaryText(QStringLiteral("KIV prompts you when an update is available. You choose when to "
                                     "install and restart. Restarting briefly stops KIV’s running sites "
                                     "and services."),
                      section, true));
    return section;
}

QWidget *UpdatesSettingsPage::makeComponentSection()
{
    auto *section = new QGroupBox(QStringLiteral("Runtimes and services"), this);
    auto *form = new QFormLayout(section);
    m_frequency = new QComboBox(section);
    m_frequency->setObjectName(QStringLiteral("runtimeCheckFrequency"));
    m_frequency->setAccessibleName(QStringLiteral("Check runtime versions"));
    m_frequency->setToolTip(QStringLiteral("Automatic updates use their own six-hour schedule."));
    for (const UpdateCheckFrequency frequency : allUpdateCheckFrequencies) {
        m_frequency->addItem(title(frequency), rawValue(frequency));
    }
    connect(m_frequency, &QComboBox::activated, this, [this](int index) {
        if (const auto frequency =
                updateCheckFrequencyFromRawValue(m_frequency->itemData(index).toString())) {
            m_updates->setFrequency(*frequency);
        }
    });
    form->addRow(QStringLiteral("Check runtime versions"), m_frequency);
    auto *row = new QHBoxLayout;
    m_componentCheck = new QPushButton(QStringLiteral("Check Component Updates"), section);
    m_componentCheck->setObjectName(QStringLiteral("componentUpdateCheck"));
    m_componentCheck->setAccessibleName(m_componentCheck->text());
    connect(m_componentCheck, &QPushButton::clicked, this,
            [this] { m_runner->launch(this, m_updates->checkNow()); });
    row->addWidget(m_componentCheck);
    m_componentChecking = miniProgress(QStringLiteral("Checking component versions"), section);
    row->addWidget(m_componentChecking);
    row->addStretch(1);
    m_componentCheckedAt = secondaryText(QString(), section, true);
    m_componentCheckedAt->setObjectName(QStringLiteral("componentCheckedAt"));
    row->addWidget(m_componentCheckedAt);
    form->addRow(row);
    form->addRow(
        secondaryText(QStringLiteral("Check Component Updates refreshes installed runtimes and services. "
                                     "Scheduled runtime checks do not install updates. Automatic "
                                     "installation is a separate opt-in below."),
                      section, true));
    form->addRow(new UpdatesAutomaticPreference(m_updates, m_runner, m_selection, section));
    m_manage = new QPushButton(QStringLiteral("Manage Installed Updates…"), section);
    m_manage->setObjectName(QStringLiteral("manageInstalledUpdates"));
    m_manage->setAccessibleName(m_manage->text());
    connect(m_manage, &QPushButton::clicked, this, [this] {
        m_viewState->setSelection(Destination::updates);
        if (m_showMainWindow) {
            m_showMainWindow();
        }
    });
    auto *manageRow = new QHBoxLayout;
    manageRow->addWidget(m_manage);
    manageRow->addStretch(1);
    form->addRow(manageRow);
    form->addRow(
        secondaryText(QStringLiteral("In Updates, choose which components to include, review individual "
                                     "updates, and see progress or failures."),
                      section, true));
    m_componentError = new ErrorLine(section);
    m_componentError->setObjectName(QStringLiteral("componentUpdateError"));
    form->addRow(m_componentError);
    return section;
}

void UpdatesSettingsPage::showState()
{
    NativeAppUpdater &app = m_updates->app();
    {
        const QSignalBlocker quiet(m_appAutomatic);
        m_appAutomatic->setChecked(app.automaticallyChecks());
    }
    m_appAvailableRow->setVisible(app.availableVersion().has_value());
    m_appAvailable->setText(app.availableVersion().value_or(QString()));
    m_appResult->setVisible(!app.availableVersion() && app.resultMessage());
    m_appResult->setText(app.resultMessage().value_or(QString()));
    m_appCheck->setText(app.availableVersion() ? QStringLiteral("Review Update…")
                                               : QStringLiteral("Check for Updates…"));
    m_appCheck->setAccessibleName(m_appCheck->text());
    m_appCheck->setEnabled(app.canCheckForUpdates());
    m_appChecking->setVisible(app.isChecking());
    m_appCheckedAt->setText(
        app.checkedAt() ? QStringLiteral("Checked ") + UpdateTimes::dayAndTime(*app.checkedAt()) : QString());
    m_appError->setMessage(app.error());

    UpdateCoordinator &updates = *m_updates;
    const bool relaunch = m_selection->workspaceConflict().requiresRelaunch;
    const int index = m_frequency->findData(rawValue(updates.frequency()));
    {
        const QSignalBlocker quiet(m_frequency);
        m_frequency->setCurrentIndex(index);
    }
    m_frequency->setEnabled(!updates.preferences().automatic);
    m_componentCheck->setEnabled(!updates.isChecking() && !updates.batch().isBusy() && !relaunch);
    m_componentChecking->setVisible(updates.isChecking());
    m_componentCheckedAt->setText(updates.lastCheck() ? QStringLiteral("Checked ") +
                                                            UpdateTimes::dayAndTime(*updates.lastCheck())
                                                      : QString());
    m_manage->setEnabled(!relaunch);
    m_componentError->setMessage(updates.error());
}

} // namespace kiv
