#pragma once

#include <optional>
#include <vector>

#include <QString>

namespace kiv {

/// The pages of the main window, in sidebar order. The title is what the sidebar shows and what
/// is stored to reopen the last page.
enum class Destination
{
    sites,
    php,
    node,
    bun,
    services,
    sharing,
    mail,
    dumps,
    debugger,
    logs,
    activity,
    updates,
};

namespace Destinations {

const std::vector<Destination> &all();
QString title(Destination destination);
/// The page whose title is exactly `title`; none for any other text.
std::optional<Destination> fromTitle(const QString &title);
/// The design's symbol name of the page ("square.stack.3d.up"); the window's symbol table draws it.
QString symbol(Destination destination);
/// The digit of the page's keyboard shortcut (Ctrl+digit); none for Bun and Updates.
std::optional<QChar> shortcut(Destination destination);

} // namespace Destinations
} // namespace kiv
