#include "app/model/Destination.h"

namespace kiv::Destinations {

namespace {

struct Page
{
    Destination destination;
    const char *title;
    const char *symbol;
    char shortcut;
};

constexpr Page pages[] = {
    {Destination::sites, "Sites", "square.stack.3d.up", '1'},
    {Destination::php, "PHP", "chevron.left.forwardslash.chevron.right", '2'},
    {Destination::node, "Node.js", "hexagon", '3'},
    {Destination::bun, "Bun", "terminal", 0},
    {Destination::services, "Services", "externaldrive.connected.to.line.below", '4'},
    {Destination::sharing, "Sharing", "network", '5'},
    {Destination::mail, "Mail", "tray", '6'},
    {Destination::dumps, "Dumps", "shippingbox", '7'},
    {Destination::debugger, "Debugger", "ladybug", '8'},
    {Destination::logs, "Logs", "text.alignleft", '9'},
    {Destination::activity, "Activity", "waveform.path.ecg", '0'},
    {Destination::updates, "Updates", "arrow.down.circle", 0},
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

QString symbol(Destination destination)
{
    return QString::fromLatin1(pageOf(destination).symbol);
}

std::optional<QChar> shortcut(Destination destination)
{
    const char digit = pageOf(destination).shortcut;
    return digit == 0 ? std::nullopt : std::optional<QChar>(QLatin1Char(digit));
}

} // namespace kiv::Destinations
