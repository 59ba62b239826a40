#pragma once

#include <utility>
#include <vector>

#include <QString>
#include <QVariant>

class QComboBox;

namespace kiv {

/// A picker's choices: each shown text with the value it stands for.
using ComboChoices = std::vector<std::pair<QString, QVariant>>;

/// Gives `combo` exactly `choices` through `updatePickerItems`, so only the entries that differ
/// change (an open popup stays open), keeping the value chosen before, else `fallback`, else the
/// first choice; no signal is sent meanwhile. Returns whether the chosen value changed.
bool setComboChoices(QComboBox *combo, const ComboChoices &choices, const QVariant &fallback = {});

} // namespace kiv
