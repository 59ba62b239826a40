#pragma once

#include <QChar>
#include <QString>
#include <QStringView>

namespace kiv {

/// `text` without the characters at either end for which `isBlank` holds.
QString trimmedBy(QStringView text, bool (*isBlank)(QChar));

/// `text` without the spaces and tabs at either end. Unlike QString::trimmed, line breaks and other
/// white space stay, so that a value spread over lines is not mistaken for a clean one.
QString trimmedHorizontally(QStringView text);

} // namespace kiv
