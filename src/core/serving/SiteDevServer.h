#pragma once

#include <cstdint>
#include <optional>

#include <QString>
#include <QStringList>

namespace kiv {

/// The development servers a Node.js site may run, recognised from its package.json script, and
/// the options that keep each on 127.0.0.1 at the site's port.
namespace SiteDevServer {

/// The options to append after "--" for the script `command`: Next.js gets "--hostname"; Vite,
/// Astro and Nuxt get "--host", plus "--strictPort" when the command mentions vite anywhere.
/// None when the command names none of them (the names are matched as whole, case-sensitive words).
std::optional<QStringList> arguments(const QString &command, std::int64_t port);

} // namespace SiteDevServer
} // namespace kiv
