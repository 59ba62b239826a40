#pragma once

#include <initializer_list>
#include <vector>

#include <QObject>
#include <QPointer>

class QDialog;
class QWidget;

namespace kiv {

/// Keeps a sheet still while its work runs. Held, the sheet stays open against Escape and the
/// window's close button, and the controls handed to the lock are disabled, so nothing the user
/// typed changes under the work and nothing starts it twice. Released, those controls are enabled
/// again; a sheet that enables some of them only on a condition (a valid form) says so after
/// releasing.
class BusySheetLock final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BusySheetLock)
public:
    explicit BusySheetLock(QDialog *sheet);

    /// The controls disabled while the lock is held.
    void addControls(std::initializer_list<QWidget *> controls);

    void setHeld(bool held);
    bool isHeld() const { return m_held; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::vector<QPointer<QWidget>> m_controls;
    bool m_held = false;
};

} // namespace kiv
