#pragma once

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QWidget>

#include <gtest/gtest.h>

namespace kiv::test {

/// The visible button of `parent` named `name`; a test failure when there is none.
inline QPushButton *buttonNamed(const QWidget &parent, const QString &name)
{
    for (QPushButton *button : parent.findChildren<QPushButton *>(name)) {
        if (button->isVisibleTo(&parent)) {
            return button;
        }
    }
    ADD_FAILURE() << "no visible button " << name.toStdString();
    return nullptr;
}

/// Every text the labels of `parent` show that the user can see.
inline QStringList shownTexts(const QWidget &parent)
{
    QApplication::processEvents(); // rows added to a shown page appear with the next event
    QStringList texts;
    for (const QLabel *label : parent.findChildren<QLabel *>()) {
        if (label->isVisibleTo(&parent) && !label->text().isEmpty()) {
            texts << label->text();
        }
    }
    return texts;
}

/// The files below `folder` whose bytes hold `secret`.
inline QStringList filesHolding(const QString &folder, const QByteArray &secret)
{
    QStringList found;
    QDirIterator entries(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        QFile file(path);
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(secret)) {
            found << path;
        }
    }
    return found;
}

} // namespace kiv::test
