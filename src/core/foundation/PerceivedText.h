#pragma once

#include <QString>
#include <QStringView>

namespace kiv {

/// Text rules stated in the characters a user sees (extended grapheme clusters), not in bytes or
/// UTF-16 units: name limits, cut-offs of labels, and the checks for invisible characters.
namespace PerceivedText {

/// The number of user-perceived characters.
qsizetype length(QStringView text);

/// At most the first `count` user-perceived characters.
QString leading(const QString &text, qsizetype count);

/// True when any code point is a control (Cc) or format (Cf) character: line breaks, tabs,
/// zero-width joiners and direction marks.
bool hasControlCharacter(QStringView text);

/// `text` on one line: each run of white space, control and format characters becomes one
/// space, none at either end. For another program's output quoted in a one-line record.
QString singleLine(QStringView text);

} // namespace PerceivedText
} // namespace kiv
