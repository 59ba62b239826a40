#include "app/support/PickerItems.h"

#include <algorithm>

#include <QAbstractItemView>
#include <QComboBox>
#include <QPersistentModelIndex>
#include <QSignalBlocker>
#include <QStandardItemModel>

namespace kiv {

namespace {

void updateItem(QStandardItem *item, const PickerItem &entry)
{
    if (item->text() != entry.text) {
        item->setText(entry.text);
    }
    if (item->data(Qt::UserRole) != entry.data) {
        item->setData(entry.data, Qt::UserRole);
    }
    if (item->isEnabled() != entry.enabled) {
        item->setEnabled(entry.enabled);
    }
}

QStandardItem *makeItem(const PickerItem &entry)
{
    auto *item = new QStandardItem(entry.text);
    item->setData(entry.data, Qt::UserRole);
    item->setEnabled(entry.enabled);
    return item;
}

} // namespace

void updatePickerItems(QComboBox *picker, const std::vector<PickerItem> &items, const QVariant &selected)
{
    auto *model = qobject_cast<QStandardItemModel *>(picker->model());
    Q_ASSERT(model && "a picker keeps its default item model");
    const int before = model->rowCount();
    const int chosenBefore = picker->currentIndex();
    const QString textBefore = picker->currentText();
    {
        // Entries are removed and inserted where they differ, never refilled, so the entry an
        // open popup highlights stays that entry. The picker says what is chosen once, below,
        // not for each step on the way.
        const QSignalBlocker quiet(picker);
        for (int row = model->rowCount() - 1; row >= 0; --row) {
            const QVariant value = model->item(row)->data(Qt::UserRole);
            if (std::none_of(items.begin(), items.end(),
                             [&value](const PickerItem &entry) { return entry.data == value; })) {
                model->removeRow(row);
            }
        }
        const int wanted = static_cast<int>(items.size());
        for (int row = 0; row < wanted; ++row) {
            const PickerItem &entry = items[static_cast<std::size_t>(row)];
            QStandardItem *item = model->item(row);
            if (item && item->data(Qt::UserRole) == entry.data) {
                updateItem(item, entry);
            } else {
                model->insertRow(row, makeItem(entry));
            }
        }
        if (model->rowCount() > wanted) {
            model->removeRows(wanted, model->rowCount() - wanted);
        }
        const int current = picker->findData(selected);
        if (picker->currentIndex() != current) {
            picker->setCurrentIndex(current);
        }
    }
    if (picker->currentIndex() != chosenBefore) {
        Q_EMIT picker->currentIndexChanged(picker->currentIndex());
    }
    if (picker->currentText() != textBefore) {
        Q_EMIT picker->currentTextChanged(picker->currentText());
    }
    if (model->rowCount() != before && picker->view()->isVisible()) {
        // An open popup keeps the height it opened with: shown again, it fits its entries, and
        // the entry under the user's hand stays highlighted.
        const QPersistentModelIndex highlighted(picker->view()->currentIndex());
        picker->showPopup();
        if (highlighted.isValid()) {
            picker->view()->setCurrentIndex(highlighted);
        }
    }
}

} // namespace kiv
