#pragma once

#include <QString>

class QWidget;

namespace kiv {

/// Where a top-level window was and how big, kept as text between runs. The client area is
/// stored, not the frame: the frame's size is the window manager's business, unknown before the
/// window is shown and absent without a window manager, so a window stored by its frame comes
/// back moved by the difference.
namespace WindowPlacement {

/// The window's normal (unmaximised) client geometry and whether it is maximised.
QString describe(const QWidget &window);
/// Gives a not yet shown `window` what `describe` stored, moved onto the primary screen when it
/// was on a screen that is gone and fitted inside the available area of the screen it opens on;
/// returns false, leaving the window as it was, for text that is no placement.
bool apply(QWidget &window, const QString &placement);

} // namespace WindowPlacement
} // namespace kiv
