#pragma once

#include <QString>

namespace kiv {

/// The PHP file a developer requires from local code so that `kiv_dump($value)` and the
/// framework listeners post bounded events to the receiver.
namespace InspectorPHPBridge {

/// The file's text for the receiver's endpoint and token; single quotes in both are escaped.
QString source(const QString &endpoint, const QString &token);

/// Writes the bridge `text` to `path` whole, owner-only (it holds the capture token). An existing
/// file is replaced only when it is a bridge saved before; anything else at `path` is refused
/// with a KIVError and left as it is. Throws the platform's error when the file cannot be written.
void save(const QString &text, const QString &path);

/// `text` in single quotes for a POSIX shell, each inner quote written as '\''.
QString shellQuote(const QString &text);

} // namespace InspectorPHPBridge

} // namespace kiv
