#pragma once

#include <vector>

#include <QString>
#include <QVariant>

class QComboBox;

namespace kiv {

/// One entry of a picker: its title, the value it stands for (under Qt::UserRole) and whether it
/// can be chosen.
struct PickerItem
{
    QString text;
    QVariant data;
    bool enabled = true;
};

/// Makes `picker` (over its default item model) list `items` and select the entry whose value is
/// `selected` (none: no selection), touching only the entries that differ: a picker cleared and
/// refilled would close its open popup and lose the highlighted entry. Entries are told apart by
/// their values; an open popup keeps its highlighted entry and grows or shrinks with the list.
void updatePickerItems(QComboBox *picker, const std::vector<PickerItem> &items, const QVariant &selected);

} // namespace kiv
