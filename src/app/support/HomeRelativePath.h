#pragma once

#include <QString>

namespace kiv {

/// `path` with the home folder `home` written "~" where the path starts with that folder, so
/// "/home/al/Code" shows as "~/Code" but "/home/alice" stays whole.
QString homeRelativePath(const QString &path, const QString &home);

} // namespace kiv
