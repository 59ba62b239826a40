#pragma once

#include <QDialog>

#include "app/views/runtimes/RuntimesContext.h"
#include "core/runtimes/RuntimeSources.h"

class QPushButton;

namespace kiv {

/// The confirmation before an external runtime is replaced as default by a managed version of
/// its line, installed already or downloaded first. Deletes itself when closed.
class SwitchToKIVSheet final : public QDialog
{
    Q_OBJECT
public:
    SwitchToKIVSheet(const RuntimesContext &context, const RuntimeInstallation &external,
                     const RuntimeSources::TransitionTarget &target, QWidget *parent = nullptr);

Q_SIGNALS:
    /// The user confirmed; the sheet has closed.
    void switchRequested();

private:
    void updateConfirm();

    Ref<AppRuntimeChanges> m_changes;
    QPushButton *m_confirm = nullptr;
};

} // namespace kiv
