#include "app/shell/KeyboardConventions.h"

#include <algorithm>

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolBar>
#include <QToolButton>

namespace kiv {

namespace {

/// A control whose value the mouse wheel changes.
bool takesWheel(const QWidget *widget)
{
    return qobject_cast<const QComboBox *>(widget) || qobject_cast<const QAbstractSpinBox *>(widget) ||
           (qobject_cast<const QAbstractSlider *>(widget) && !qobject_cast<const QScrollBar *>(widget));
}

/// The page a wheel turned over `widget` scrolls instead of an unfocused picker under it, if any.
QAbstractScrollArea *scrollingPageInstead(QWidget *widget)
{
    QWidget *control = widget;
    while (control && !takesWheel(control)) {
        control = control->isWindow() ? nullptr : control->parentWidget();
    }
    if (!control || control->hasFocus()) {
        return nullptr;
    }
    for (QWidget *ancestor = control->parentWidget(); ancestor && !ancestor->isWindow();
         ancestor = ancestor->parentWidget()) {
        if (auto *area = qobject_cast<QAbstractScrollArea *>(ancestor)) {
            return area;
        }
    }
    return nullptr;
}

void polish(QWidget *widget)
{
    if (auto *button = qobject_cast<QToolButton *>(widget);
        button && qobject_cast<QToolBar *>(button->parent())) {
        // A toolbar's buttons take no focus by default, which leaves their commands to the mouse.
        button->setFocusPolicy(Qt::TabFocus);
    } else if (auto *area = qobject_cast<QScrollArea *>(widget); area && area->accessibleName().isEmpty()) {
        area->setFocusPolicy(Qt::NoFocus);
    } else if (takesWheel(widget) && widget->focusPolicy() == Qt::WheelFocus) {
        // A wheel turned over it would focus it first and then change its value.
        widget->setFocusPolicy(Qt::StrongFocus);
    }
}

void keepDefaultButton(QDialog *dialog)
{
    const QList<QPushButton *> buttons = dialog->findChildren<QPushButton *>();
    const bool hasDefault = std::any_of(buttons.begin(), buttons.end(),
                                        [](const QPushButton *button) { return button->isDefault(); });
    if (!hasDefault) {
        return; // with no default, Return keeps pressing the focused button
    }
    for (QPushButton *button : buttons) {
        // A focused auto-default button would take the default over: Return would press Cancel.
        if (!button->isDefault()) {
            button->setAutoDefault(false);
        }
    }
}

} // namespace

KeyboardConventions::KeyboardConventions(QObject *parent)
    : QObject(parent)
{}

bool KeyboardConventions::eventFilter(QObject *watched, QEvent *event)
{
    if (watched->isWidgetType()) {
        if (event->type() == QEvent::Polish) {
            polish(static_cast<QWidget *>(watched));
        } else if (event->type() == QEvent::Wheel) {
            // On a page that scrolls, the wheel over a picker the user has not chosen to use
            // scrolls the page: a site or runtime is never changed by scrolling past it.
            if (QAbstractScrollArea *area = scrollingPageInstead(static_cast<QWidget *>(watched))) {
                QCoreApplication::sendEvent(area->viewport(), event);
                return true;
            }
        } else if (event->type() == QEvent::Show) {
            if (auto *dialog = qobject_cast<QDialog *>(watched)) {
                keepDefaultButton(dialog);
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace kiv
