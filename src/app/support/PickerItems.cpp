#include "app/support/PickerItems.h"

#include <QComboBox>
#include <QSignalBlocker>

namespace kiv::PickerItems {

namespace {

bool holds(const QComboBox *picker, const PickerItemList &items)
{
    if (picker->count() != static_cast<int>(items.size())) {
        return false;
    }
    for (int row = 0; row < picker->count(); ++row) {
        const auto &[title, value] = items[static_cast<std::size_t>(row)];
        if (picker->itemText(row) != title || picker->itemData(row).toString() != value) {
            return false;
        }
    }
    return true;
}

} // namespace

void show(QComboBox *picker, const PickerItemList &items, const QString &selected)
{
    const QSignalBlocker quiet(picker);
    if (!holds(picker, items)) {
        picker->clear();
        for (const auto &[title, value] : items) {
            picker->addItem(title, value);
        }
    }
    picker->setCurrentIndex(picker->findData(selected));
}

} // namespace kiv::PickerItems
