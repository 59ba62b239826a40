#pragma once

#include <QWidget>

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
    /// None is owned; all outlive the switch. It is off while the sibling product holds the shared
    /// data folder (`selection`) and once the app shuts down (`runner`).
    UpdatesAutomaticPreference(UpdateCoordinator *updates, OperationRunner *runner, AppSelection *selection,
                               QWidget *parent = nullptr);

private:
    void showState();
    void switchTo(bool automatic);

    UpdateCoordinator *m_updates = nullptr;
    OperationRunner *m_runner = nullptr;
    AppSelection *m_selection = nullptr;
    QCheckBox *m_toggle = nullptr;
    QLabel *m_next = nullptr;
};

} // namespace kiv
