#include "app/support/PickerItems.h"

#include <QComboBox>
#include <QStandardItemModel>

namespace kiv {

void updatePickerItems(QComboBox *picker, const std::vector<PickerItem> &items, const QVariant &selected)
{
    auto *model = qobject_cast<QStandardItemModel *>(picker->model());
    Q_ASSERT(model && "a picker keeps its default item model");
    const int wanted = static_cast<int>(items.size());
    for (int row = 0; row < wanted; ++row) {
        const PickerItem &entry = items[static_cast<std::size_t>(row)];
        QStandardItem *item = model->item(row);
        if (!item) {
            item = new QStandardItem;
            model->appendRow(item);
        }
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
    if (model->rowCount() > wanted) {
        model->removeRows(wanted, model->rowCount() - wanted);
    }
    const int current = picker->findData(selected);
    if (picker->currentIndex() != current) {
        picker->setCurrentIndex(current);
    }
}

} // namespace kiv
