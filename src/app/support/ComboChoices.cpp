#include "app/support/ComboChoices.h"

#include <QComboBox>
#include <QSignalBlocker>

namespace kiv {

namespace {

bool shows(const QComboBox *combo, const ComboChoices &choices)
{
    if (combo->count() != static_cast<int>(choices.size())) {
        return false;
    }
    for (int row = 0; row < combo->count(); ++row) {
        if (combo->itemText(row) != choices[row].first || combo->itemData(row) != choices[row].second) {
            return false;
        }
    }
    return true;
}

} // namespace

bool setComboChoices(QComboBox *combo, const ComboChoices &choices, const QVariant &fallback)
{
    if (shows(combo, choices)) {
        return false;
    }
    const QVariant chosen = combo->currentData();
    {
        const QSignalBlocker quiet(combo);
        combo->clear();
        for (const auto &[text, value] : choices) {
            combo->addItem(text, value);
        }
        int row = combo->findData(chosen);
        if (row < 0 || !chosen.isValid()) {
            row = fallback.isValid() ? combo->findData(fallback) : -1;
        }
        combo->setCurrentIndex(choices.empty() ? -1 : std::max(0, row));
    }
    return combo->currentData() != chosen;
}

} // namespace kiv
