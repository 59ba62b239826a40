#pragma once

#include <vector>

#include <QString>
#include <QVariant>

class QComboBox;

namespace kiv {

/// One entry of a picker: the text shown and the data that identifies it.
struct PickerItem
{
    QString text;
    QVariant data;
};

/// Makes `picker` list `items` in their order with the entry whose data is `current` chosen (none
/// when absent), changing only what differs and emitting no signals. A refresh that changes
/// nothing leaves the picker untouched, so an open popup stays open on the entry under the
/// pointer; a changed list is edited in place rather than cleared.
void setPickerItems(QComboBox *picker, const std::vector<PickerItem> &items, const QVariant &current);

} // namespace kiv
