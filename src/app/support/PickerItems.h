#pragma once

#include <utility>
#include <vector>

#include <QString>

class QComboBox;

namespace kiv {

/// A picker's items as (title, value) pairs.
using PickerItemList = std::vector<std::pair<QString, QString>>;

namespace PickerItems {

/// Gives `picker` exactly `items` and selects the item whose value is `selected` (none when no
/// item has it), without emitting the picker's signals. When the picker already holds these
/// items only the selection moves, so a manager's change never closes a list the user has open.
void show(QComboBox *picker, const PickerItemList &items, const QString &selected);

} // namespace PickerItems
} // namespace kiv
