#include "app/shell/KeyboardConventions.h"

#include <algorithm>

#include <QDialog>
#include <QEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QToolBar>
#include <QToolButton>

namespace kiv {

namespace {

void polish(QWidget *widget)
{
    if (auto *button = qobject_cast<QToolButton *>(widget);
        button && qobject_cast<QToolBar *>(button->parent())) {
        // A toolbar's buttons take no focus by default, which leaves their commands to the mouse.
        button->setFocusPolicy(Qt::TabFocus);
    } else if (auto *area = qobject_cast<QScrollArea *>(widget); area && area->accessibleName().isEmpty()) {
        area->setFocusPolicy(Qt::NoFocus);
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
        } else if (event->type() == QEvent::Show) {
            if (auto *dialog = qobject_cast<QDialog *>(watched)) {
                keepDefaultButton(dialog);
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace kiv
