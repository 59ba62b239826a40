#include "app/model/Destination.h"

namespace kiv::Destinations {

namespace {

struct Page
{
    Destination destination;
    const char *title;
    const char *icon;
    char shortcut;
};

// The symbols of the pages, mapped once to freedesktop icon names.
constexpr Page pages[] = {
    {Destination::sites, "Sites", "view-list-details", '1'},
    {Destination::php, "PHP", "text-x-script", '2'},
    {Destination::node, "Node.js", "application-x-executable", '3'},
    {Destination::bun, "Bun", "utilities-terminal", 0},
    {Destination::services, "Services", "drive-harddisk", '4'},
    {Destination::sharing, "Sharing", "network-workgroup", '5'},
    {Destination::mail, "Mail", "mail-message", '6'},
    {Destination::dumps, "Dumps", "package-x-generic", '7'},
    {Destination::debugger, "Debugger", "tools-report-bug", '8'},
    {Destination::logs, "Logs", "text-x-generic", '9'},
    {Destination::activity, "Activity", "utilities-system-monitor", '0'},
    {Destination::updates, "Updates", "system-software-update", 0},
};

const Page &pageOf(Destination destination)
{
    return pages[static_cast<int>(destination)];
}

} // namespace

const std::vector<Destination> &all()
{
    static const std::vector<Destination> list = [] {
        std::vector<Destination> result;
        for (const Page &page : pages) {
            result.push_back(page.destination);
        }
        return result;
    }();
    return list;
}

QString title(Destination destination)
{
    return QString::fromLatin1(pageOf(destination).title);
}

std::optional<Destination> fromTitle(const QString &text)
{
    for (const Page &page : pages) {
        if (text == QLatin1String(page.title)) {
            return page.destination;
        }
    }
    return std::nullopt;
}

QString iconName(Destination destination)
{
    return QString::fromLatin1(pageOf(destination).icon);
}

std::optional<QChar> shortcut(Destination destination)
{
    const char digit = pageOf(destination).shortcut;
    return digit == 0 ? std::nullopt : std::optional<QChar>(QLatin1Char(digit));
}

} // namespace kiv::Destinations
