#include "app/support/Symbols.h"

#include <QColor>
#include <QFile>
#include <QIcon>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QStandardPaths>

namespace kiv::Symbols {

namespace {

struct Entry
{
    const char *symbol;
    /// A freedesktop icon name, or empty for one of our own drawings.
    const char *themeName;
};

// The design's symbol names on the left; the freedesktop icon names of the Breeze theme on the
// right, from its monochrome action icons wherever one fits, so symbols side by side share a style. A name no
// theme has is drawn by us in src/app/resources/symbols/<symbol>.svg.
constexpr Entry table[] = {
    // pages of the sidebar
    {"square.stack.3d.up", "view-list-details"},
    {"chevron.left.forwardslash.chevron.right", "code-context"},
    {"hexagon", ""},
    {"terminal", "dialog-scripts"},
    {"externaldrive.connected.to.line.below", "database-index"},
    {"network", "internet-services"},
    {"tray", "mail-folder-inbox"},
    {"shippingbox", "package"},
    {"ladybug", ""}, // the theme's bug is a frowning face
    {"text.alignleft", "format-justify-left"},
    {"waveform.path.ecg", "office-chart-line"},
    {"arrow.down.circle", "download"},
    // site kinds and project tasks
    {"doc.richtext", "text-html"},
    {"arrow.triangle.branch", "merge"},
    {"list.bullet.rectangle", "view-list-text"},
    {"clock", "clock"},
    {"antenna.radiowaves.left.and.right", "network-wireless-hotspot"},
    // actions and states
    {"doc.on.doc", "edit-copy"},
    {"checkmark", "checkmark"},
    {"play.fill", "media-playback-start"},
    {"stop.fill", "media-playback-stop"},
    {"arrow.clockwise", "view-refresh"},
    {"safari", "internet-web-browser"},
    {"folder", "folder-open"},
    {"folder.badge.plus", "folder-new"},
    {"plus", "list-add"},
    {"trash", "edit-delete"},
    {"star.fill", "rating"},
    {"exclamationmark.triangle.fill", "data-warning"},
    {"xmark", "window-close"},
    {"square.and.arrow.up", "document-export"},
    {"square.and.arrow.down", "document-import"},
    {"puzzlepiece.extension", "plugins"},
    {"lock.fill", "lock"},
    {"lock.open", "unlock"},
    {"ellipsis.circle", "application-menu"},
    {"globe", "globe"},
    {"gearshape", "preferences-system"},
    {"doc.text", "text-x-generic"},
    {"play.circle", "media-playback-start"},
    {"stop.circle", "media-playback-stop"},
    {"exclamationmark.circle", "emblem-important"},
    {"exclamationmark.triangle", "dialog-warning"},
    {"arrow.up.right", "window-new"},
    {"link", "link"},
    {"minus.circle", "list-remove"},
    {"hammer", "run-build"},
    {"server.rack", "network-server"},
    {"magnifyingglass", "edit-find"},
    {"externaldrive", "drive-harddisk"},
    {"eye", "view-visible"},
    // updates and terminal set-up
    {"arrow.right", "go-next"},
    {"lock", "lock"},
    {"info.circle", "dialog-information"},
    {"questionmark.circle", "help-contents"},
    {"checkmark.circle.fill", ""}, // the theme's is a thin stroke; success is a green disc
    {"arrow.down.circle.fill", "update-none"},
    // dumps and logs
    {"curlybraces", "code-variable"},
    {"pause", "media-playback-pause"},
    {"play", "media-playback-start"},
    {"scope", "crosshairs"},
    {"arrow.up.right.square", "document-open-folder"},
    {"doc.text.magnifyingglass", "edit-find"},
    {"text.magnifyingglass", "edit-find"},
    // the runtimes pages
    {"xmark.circle.fill", "dialog-cancel"},
    {"ellipsis", "overflow-menu"},
    {"checkmark.circle", "dialog-ok-apply"},
    // service kinds and the services pages
    {"memorychip", "media-flash"},
    {"envelope", "mail-message"},
    {"externaldrive.badge.icloud", "folder-cloud"},
    {"externaldrive.badge.plus", "network-server-database"},
    // databases of other tools
    {"externaldrive.badge.checkmark", "drive-harddisk-symbolic"},
    {"exclamationmark.circle.fill", "data-warning"},
    {"cylinder.split.1x2", "server-database"},
    {"lock.trianglebadge.exclamationmark", "object-locked"},
    {"arrow.up.forward.app", "quickopen"},
    {"circle.dotted", "draw-circle"},
    {"slider.horizontal.3", "configure"},
    {"envelope.open", "mail-read"},
    {"envelope.badge", "mail-unread"},
    {"paperclip", "mail-attachment"},
    {"macwindow.on.rectangle", "window-new"},
    // debugging and profiling
    {"chevron.left", "go-previous"},
    {"doc.badge.magnifyingglass", "document-preview"},
    {"arrow.triangle.2.circlepath", "media-playlist-repeat"},
    {"flame", ""},
    {"chart.bar.xaxis", "office-chart-bar"},
    {"point.3.connected.trianglepath.dotted", "format-connect-node"},
    {"chevron.right", "arrow-right"},
};

const Entry *find(const QString &symbol)
{
    for (const Entry &entry : table) {
        if (symbol == QLatin1String(entry.symbol)) {
            return &entry;
        }
    }
    return nullptr;
}

QString ownDrawing(const QString &symbol)
{
    return QStringLiteral(":/kiv/symbols/") + symbol + QStringLiteral(".svg");
}

} // namespace

QIcon icon(const QString &symbol)
{
    const Entry *entry = find(symbol);
    if (entry == nullptr) {
        return {};
    }
    if (*entry->themeName == '\0') {
        return QIcon(ownDrawing(symbol));
    }
    return QIcon::fromTheme(QLatin1String(entry->themeName));
}

QString themeName(const QString &symbol)
{
    const Entry *entry = find(symbol);
    return entry == nullptr ? QString() : QString::fromLatin1(entry->themeName);
}

QStringList names()
{
    QStringList result;
    for (const Entry &entry : table) {
        result << QString::fromLatin1(entry.symbol);
    }
    return result;
}

bool isOwnDrawing(const QString &symbol)
{
    const Entry *entry = find(symbol);
    return entry != nullptr && *entry->themeName == '\0' && QFile::exists(ownDrawing(symbol));
}

QPixmap onSelection(const QIcon &icon, const QSize &size, qreal ratio, const QPalette &palette)
{
    QPixmap picture = icon.pixmap(size, ratio);
    if (picture.isNull()) {
        return picture;
    }
    QPainter painter(&picture);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRectF(QPointF(0, 0), picture.deviceIndependentSize()),
                     palette.color(QPalette::HighlightedText));
    return picture;
}

void installFallbackTheme(const QPalette &palette)
{
    // Without a desktop's platform theme Qt looks for themes only in its own resources: the data
    // folders' icon folders hold the installed ones.
    QStringList searchPaths = QIcon::themeSearchPaths();
    for (const QString &folder : QStandardPaths::locateAll(
             QStandardPaths::GenericDataLocation, QStringLiteral("icons"), QStandardPaths::LocateDirectory)) {
        if (!searchPaths.contains(folder)) {
            searchPaths << folder;
        }
    }
    QIcon::setThemeSearchPaths(searchPaths);
    const bool dark = palette.color(QPalette::Window).lightness() < 128;
    const QString theme = dark ? QStringLiteral("breeze-dark") : QStringLiteral("breeze");
    QIcon::setFallbackThemeName(theme);
    // A bare session (no desktop, as under Xvfb) names no theme or only the base one, which holds
    // almost no icons: the installed theme is then the theme itself (in the palette's variant).
    const QString current = QIcon::themeName();
    if (current.isEmpty() || current == QLatin1String("hicolor") ||
        current.startsWith(QLatin1String("breeze"))) {
        QIcon::setThemeName(theme);
    }
}

} // namespace kiv::Symbols
