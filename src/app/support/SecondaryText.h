#pragma once

class QHBoxLayout;
class QLabel;
class QString;
class QWidget;

namespace kiv {

/// Explanatory text under a title or a control: wrapped plain text in the secondary style, in the
/// caption size when `caption` is set (else the body size, as a callout).
QLabel *secondaryText(const QString &text, QWidget *parent, bool caption = false);

/// A short secondary note that stays on one line beside other controls (a count, a state, a
/// version): never wrapped, in the caption size unless `caption` is cleared.
QLabel *secondaryLine(const QString &text, QWidget *parent, bool caption = true);

/// A control with its label before it, the label the control's buddy so its mnemonic and
/// accessible name lead there; the control takes the rest of the row.
QHBoxLayout *labelledRow(const QString &label, QWidget *control, QWidget *parent);

} // namespace kiv
