#pragma once

#include <QDialog>

#include "core/runtimes/RuntimeSources.h"

class QPushButton;

namespace kiv {

class AppRuntimeChanges;

/// The confirmation before an external runtime is replaced as default by a managed version of
/// its line, installed already or downloaded first. Deletes itself when closed.
class SwitchToKIVSheet final : public QDialog
{
    Q_OBJECT
public:
    SwitchToKIVSheet(AppRuntimeChanges *changes, const RuntimeInstallation &external,
                     const RuntimeSources::TransitionTarget &target, QWidget *parent = nullptr);

Q_SIGNALS:
    /// The user confirmed; the sheet has closed.
    void switchRequested();

private:
    void updateConfirm();

    AppRuntimeChanges *m_changes = nullptr; // not owned
    QPushButton *m_confirm = nullptr;
};

} // namespace kiv
