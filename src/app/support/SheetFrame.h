#pragma once

#include <optional>

#include <QString>

class QDialog;
class QVBoxLayout;
class QWidget;

namespace kiv {

/// How a sheet is framed: its name for tests and shortcuts, its title, its width, the inset of
/// its content and the space between its rows. With a subtitle the header is a page heading
/// (title, caption-size subtitle, optional symbol); without, the title alone in the title style.
struct SheetFrameSetup
{
    QString objectName;
    QString title;
    int width = 500;
    int inset = 24;
    int spacing = 16;
    std::optional<QString> subtitle;
    std::optional<QString> symbol;
    /// The header's title where it says more than the window's ("Move cache to Trash?").
    std::optional<QString> heading;
    /// A small widget of the sheet's (a busy indicator) at the header's trailing edge.
    QWidget *accessory = nullptr;
    /// The sheet may be made wider than `width`, which is then its narrowest.
    bool resizable = false;
    /// The content reaches the sheet's edges (a list or a scrolling page under the header): the
    /// column has neither inset nor spacing, and the inset surrounds the header alone.
    bool edgeToEdge = false;
};

/// A framed sheet's column, which the sheet fills below the header, and the header itself.
struct SheetFrame
{
    QVBoxLayout *column = nullptr;
    QWidget *header = nullptr;
};

/// Frames `sheet` as every sheet of the window is framed: modal to its window, named and titled
/// (the title is also what a screen reader announces), as wide as the setup says, and headed by
/// its title at the top of a column inside the inset.
SheetFrame frameSheet(QDialog *sheet, const SheetFrameSetup &setup);

} // namespace kiv
