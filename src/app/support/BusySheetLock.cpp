#include "app/support/BusySheetLock.h"

#include <QDialog>
#include <QKeyEvent>

namespace kiv {

BusySheetLock::BusySheetLock(QDialog *sheet)
    : QObject(sheet)
{
    sheet->installEventFilter(this);
}

void BusySheetLock::addControls(std::initializer_list<QWidget *> controls)
{
    for (QWidget *control : controls) {
        if (!control) {
            continue; // a control the sheet leaves out in this state
        }
        m_controls.emplace_back(control);
        if (m_held) {
            control->setEnabled(false);
        }
    }
}

void BusySheetLock::setHeld(bool held)
{
    m_held = held;
    for (const QPointer<QWidget> &control : m_controls) {
        if (control) {
            control->setEnabled(!held);
        }
    }
}

bool BusySheetLock::eventFilter(QObject *watched, QEvent *event)
{
    if (!m_held) {
        return QObject::eventFilter(watched, event);
    }
    // Escape reaches the sheet's key handler only when the focused control leaves it unused, so
    // an open popup still closes with it; the sheet's own answer to it (reject) is what is held.
    const bool isEscape =
        event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape;
    if (!isEscape && event->type() != QEvent::Close) {
        return QObject::eventFilter(watched, event);
    }
    event->ignore();
    return true;
}

} // namespace kiv
