#pragma once

#include <utility>
#include <vector>

#include <QString>
#include <QVariant>

class QComboBox;

namespace kiv {

/// A picker's choices: each shown text with the value it stands for.
using ComboChoices = std::vector<std::pair<QString, QVariant>>;

/// Gives `combo` exactly `choices` without rebuilding it under the user's hands: when the
/// choices are the ones it shows, nothing is touched (an open popup stays open). Otherwise the
/// list is refilled with the value chosen before kept, else `fallback`, else the first choice;
/// no signal is sent while it refills. Returns whether the chosen value changed.
bool setComboChoices(QComboBox *combo, const ComboChoices &choices, const QVariant &fallback = {});

} // namespace kiv
