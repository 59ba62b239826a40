#include "app/views/updates/UpdatesAutomaticPreference.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QLabel>
#include <QLocale>
#include <QSignalBlocker>

#include "app/model/AppSelection.h"
#include "app/model/OperationRunner.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/views/updates/UpdateTimes.h"
#include "core/upgrades/coordinator/UpdateCoordinator.h"

namespace kiv {

UpdatesAutomaticPreference::UpdatesAutomaticPreference(Ref<UpdateCoordinator> updates,
                                                       Ref<OperationRunner> runner,
                                                       Ref<AppSelection> selection, QWidget *parent)
    : QWidget(parent)
    , m_updates(updates)
    , m_runner(runner)
    , m_selection(selection)
{
    setObjectName(QStringLiteral("updatesAutomaticPreference"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Spacing::snugStep);
    m_toggle = new QCheckBox(QStringLiteral("Automatically update included components every 6 hours"), this);
    m_toggle->setObjectName(QStringLiteral("updatesAutomatic"));
    m_toggle->setAccessibleName(m_toggle->text());
    connect(m_toggle, &QCheckBox::toggled, this, &UpdatesAutomaticPreference::switchTo);
    layout->addWidget(m_toggle);
    auto *explanation = secondaryText(
        QStringLiteral(
            "Runs while KIV is open. Updates stay on installed version lines and honor exclusions. "
            "Running services may briefly restart; stopped services stay stopped. KIV itself is "
            "never installed or restarted automatically."),
        this, true);
    layout->addWidget(explanation);
    m_next = secondaryLine(QString(), this);
    m_next->setObjectName(QStringLiteral("updatesNextCheck"));
    layout->addWidget(m_next);
    connect(updates, &UpdateCoordinator::changed, this, &UpdatesAutomaticPreference::showState);
    connect(selection, &AppSelection::changed, this, &UpdatesAutomaticPreference::showState);
    connect(runner, &OperationRunner::shutDownBegan, this, &UpdatesAutomaticPreference::showState);
    showState();
}

void UpdatesAutomaticPreference::showState()
{
    const UpdateCoordinator &updates = *m_updates;
    {
        // Showing the stored value is no user's switch.
        const QSignalBlocker quiet(m_toggle);
        m_toggle->setChecked(updates.preferences().automatic);
    }
    m_toggle->setEnabled(!m_selection->workspaceConflict().requiresRelaunch && !m_runner->isShuttingDown());
    const std::optional<QDateTime> next = updates.nextAutomaticCheck();
    m_next->setVisible(updates.preferences().automatic && next.has_value());
    m_next->setText(next ? QStringLiteral("Next check ") + UpdateTimes::dayAndTime(*next) : QString());
}

void UpdatesAutomaticPreference::switchTo(bool automatic)
{
    ManagedUpdatePreferences preferences = m_updates->preferences();
    if (preferences.automatic != automatic) {
        // Due at once after switching on, and no stale attempt kept after switching off.
        preferences.lastAutomaticAttempt.reset();
    }
    preferences.automatic = automatic;
    m_updates->save(preferences);
    // A failed save keeps the stored flag, which the toggle shows again.
    showState();
}

} // namespace kiv
