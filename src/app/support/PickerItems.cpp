#include "app/support/PickerItems.h"

#include <QComboBox>
#include <QSignalBlocker>

namespace kiv {

void setPickerItems(QComboBox *picker, const std::vector<PickerItem> &items, const QVariant &current)
{
    const QSignalBlocker block(picker);
    const int wanted = static_cast<int>(items.size());
    for (int index = 0; index < wanted; ++index) {
        const PickerItem &item = items[static_cast<std::size_t>(index)];
        if (index >= picker->count()) {
            picker->addItem(item.text, item.data);
            continue;
        }
        if (picker->itemText(index) != item.text) {
            picker->setItemText(index, item.text);
        }
        if (picker->itemData(index) != item.data) {
            picker->setItemData(index, item.data);
        }
    }
    while (picker->count() > wanted) {
        picker->removeItem(picker->count() - 1);
    }
    const int chosen = current.isValid() ? picker->findData(current) : -1;
    if (picker->currentIndex() != chosen) {
        picker->setCurrentIndex(chosen);
    }
}

} // namespace kiv
