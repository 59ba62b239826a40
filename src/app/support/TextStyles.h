#pragma once

class QColor;
class QFont;
class QToolButton;
class QWidget;

namespace kiv::TextStyles {

/// The text styles of the kit, derived from the desktop's own font so that its size and family
/// carry through: a semibold page title, a headline, a caption.
QFont title(const QFont &base);
QFont headline(const QFont &base);
QFont caption(const QFont &base);
/// The desktop's fixed-pitch font at the size of `base`, for values such as paths and log lines.
QFont monospaced(const QFont &base);
/// Draws the widget's text in the palette's placeholder colour, the secondary style.
void makeSecondary(QWidget *widget);
/// Draws the widget's text in the kit's orange of failures and warnings; false goes back to the
/// secondary style.
void makeWarning(QWidget *widget, bool warning = true);

/// The tones that carry meaning beside the palette's own roles: a warning (orange), a success
/// (green) and a danger (red). Breeze's semantic colours, legible on light and dark palettes.
enum class Tone
{
    warning,
    success,
    danger,
};
/// The colour of `tone`, for text a delegate paints.
QColor toneColour(Tone tone);
/// Draws the widget's text in `tone`.
void makeTone(QWidget *widget, Tone tone);
/// A tool button that opens a menu, drawn without the style's menu arrow.
void hideMenuIndicator(QToolButton *button);

} // namespace kiv::TextStyles
