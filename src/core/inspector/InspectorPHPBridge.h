#pragma once

#include <QString>

namespace kiv {

/// The PHP file a developer requires from local code so that `kiv_dump($value)` and the
/// framework listeners post bounded events to the receiver.
namespace InspectorPHPBridge {

/// The file's text for the receiver's endpoint and token; single quotes in both are escaped.
QString source(const QString &endpoint, const QString &token);

/// `text` in single quotes for a POSIX shell, each inner quote written as '\''.
QString shellQuote(const QString &text);

} // namespace InspectorPHPBridge

} // namespace kiv
