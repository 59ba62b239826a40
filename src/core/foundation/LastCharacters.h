#pragma once

#include <QString>

namespace kiv {

/// The last `count` user-perceived characters (grapheme clusters) of `text`: an accented letter
/// or an emoji written with several code points counts once and is never cut apart.
QString lastCharacters(const QString &text, qsizetype count);

} // namespace kiv
