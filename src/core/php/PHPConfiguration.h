#pragma once

#include <QByteArrayView>
#include <QString>

namespace kiv {

/// The private PHP configuration of KIV's runtimes and the file operations the whole PHP
/// configuration code shares. No state.
namespace PHPConfiguration {

/// Writes `bytes` to `path` atomically (a new file beside it that then replaces it in one step)
/// and leaves the file with mode 0600. The folder must exist. Throws the platform's error; a
/// failure leaves `path` as it was.
void writePrivate(QByteArrayView bytes, const QString &path);

} // namespace PHPConfiguration
} // namespace kiv
