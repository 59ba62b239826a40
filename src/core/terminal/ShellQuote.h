#pragma once

#include <QString>

namespace kiv {

/// `text` as one word for sh, bash and zsh: in single quotes, each quote inside written as '\''.
QString shellQuoted(const QString &text);

} // namespace kiv
