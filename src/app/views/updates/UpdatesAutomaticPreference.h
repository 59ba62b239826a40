#pragma once

#include <QWidget>

#include "app/support/Ref.h"

class QCheckBox;
class QLabel;

namespace kiv {

class AppSelection;
class OperationRunner;
class UpdateCoordinator;

/// The switch of automatic component updates, with when the next automatic run is due. Shown on
/// the Updates page and on the Updates page of the Settings window; both follow the coordinator's
/// stored preferences, so a change in one shows in the other at once.
class UpdatesAutomaticPreference final : public QWidget
{
    Q_OBJECT
public:
    /// All outlive the switch. It is off while the sibling product holds the shared data folder
    /// (`selection`) and once the app shuts down (`runner`).
    UpdatesAutomaticPreference(Ref<UpdateCoordinator> updates, Ref<OperationRunner> runner,
                               Ref<AppSelection> selection, QWidget *parent = nullptr);

private:
    void showState();
    void switchTo(bool automatic);

    Ref<UpdateCoordinator> m_updates;
    Ref<OperationRunner> m_runner;
    Ref<AppSelection> m_selection;
    QCheckBox *m_toggle = nullptr;
    QLabel *m_next = nullptr;
};

} // namespace kiv
