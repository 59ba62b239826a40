#include "app/support/ComboChoices.h"

#include <algorithm>

#include <QComboBox>
#include <QSignalBlocker>

#include "app/support/PickerItems.h"

namespace kiv {

bool setComboChoices(QComboBox *combo, const ComboChoices &choices, const QVariant &fallback)
{
    const QVariant chosen = combo->currentData();
    const auto offers = [&choices](const QVariant &value) {
        return value.isValid() && std::any_of(choices.begin(), choices.end(), [&value](const auto &choice) {
                   return choice.second == value;
               });
    };
    QVariant kept;
    if (offers(chosen)) {
        kept = chosen;
    } else if (offers(fallback)) {
        kept = fallback;
    } else if (!choices.empty()) {
        kept = choices.front().second;
    }
    std::vector<PickerItem> items;
    items.reserve(choices.size());
    for (const auto &[text, value] : choices) {
        items.push_back({text, value});
    }
    {
        // The entries that differ change in place, so an open popup stays open.
        const QSignalBlocker quiet(combo);
        updatePickerItems(combo, items, kept);
    }
    return combo->currentData() != chosen;
}

} // namespace kiv
