#pragma once

#include <QString>

namespace kiv {

/// `path` with the home folder `home` written "~" where the path starts with that folder, so
/// "/home/al/Code" shows as "~/Code" but "/home/alice" stays whole.
QString homeRelativePath(const QString &path, const QString &home);

/// `path` with the user's own home folder written "~", as every page shows a path to the user.
QString abbreviatedHome(const QString &path);

} // namespace kiv
