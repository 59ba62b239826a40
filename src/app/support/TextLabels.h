#pragma once

class QLabel;
class QString;
class QWidget;

namespace kiv {

/// A label that shows `text` exactly as written, whatever it looks like. Every label of the
/// window is one, unless it must draw links (then its outside parts are escaped).
QLabel *plainLabel(const QString &text, QWidget *parent);
QLabel *plainLabel(QWidget *parent);

/// `text` as a tooltip shows it: as written, never as markup.
QString plainToolTip(const QString &text);

// The labels of body text the pages compose, each in one of the kit's text styles and always
// plain text. Secondary text has its own piece (SecondaryText.h).

/// A paragraph in the body size and colour, wrapped to the width the layout gives it.
QLabel *wrappedText(const QString &text, QWidget *parent);

/// A section's title inside a page or sheet, in the headline weight, wrapped.
QLabel *headlineText(const QString &text, QWidget *parent);

/// A name that leads its row (a site, a server, a database), in the medium weight, wrapped.
QLabel *mediumText(const QString &text, QWidget *parent);

/// A short line in the caption size and the body colour, never wrapped.
QLabel *captionText(const QString &text, QWidget *parent);

/// A value the user may want to copy (an address, a path, a header), named `objectName` for tests:
/// selectable with the mouse and the keyboard; wrapped unless `wrapped` is cleared.
QLabel *selectableText(QWidget *parent, const QString &objectName, bool wrapped = true);

/// A line of code or a module name in the desktop's fixed-width font.
QLabel *codeText(const QString &text, QWidget *parent);

} // namespace kiv
