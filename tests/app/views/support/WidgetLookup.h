#pragma once

#include <QApplication>
#include <QObject>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

namespace kiv::test {

/// The child of `root` of type `Found` named `name`. A missing one fails the running test with
/// its name, so a renamed control is reported as such rather than as a crash on a null pointer.
template <typename Found> Found *find(const QObject &root, const QString &name)
{
    Found *found = root.findChild<Found *>(name);
    EXPECT_NE(found, nullptr) << name.toStdString();
    return found;
}

template <typename Found> Found *find(const QObject *root, const QString &name)
{
    EXPECT_NE(root, nullptr) << "looking for " << name.toStdString();
    return root ? find<Found>(*root, name) : nullptr;
}

/// The first shown widget of type `Found` named `name` (of any name when empty) among the app's
/// windows, the windows themselves included; none while nothing shows one, so a test can wait
/// for it.
template <typename Found> Found *shown(const QString &name = {})
{
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (auto *found = qobject_cast<Found *>(window);
            found && found->isVisible() && (name.isEmpty() || found->objectName() == name)) {
            return found;
        }
        for (Found *found : window->findChildren<Found *>(name)) {
            if (found->isVisible()) {
                return found;
            }
        }
    }
    return nullptr;
}

} // namespace kiv::test
