#pragma once

#include <QString>

namespace kiv {

/// `text` without the spaces and tabs at either end. Unlike QString::trimmed, line breaks and other
/// white space stay, so that a value spread over lines is not mistaken for a clean one.
QString trimmedHorizontally(const QString &text);

} // namespace kiv
