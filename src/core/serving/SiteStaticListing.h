#pragma once

#include <vector>

#include <QByteArray>
#include <QString>

namespace kiv {

/// The folder listing page of the built-in static server.
namespace SiteStaticListing {

/// One entry of a listed folder as the page shows it.
struct Entry
{
    QString name;
    bool isFolder = false;
};

/// Orders names as a file manager does: letter case aside, numbers by value (file2 before file10);
/// equal names keep their order.
void sortByName(std::vector<Entry> &entries);

/// The page listing `entries` of the folder requested as `requestPath` (decoded, exactly as
/// requested): a link per entry, folders with a trailing "/".
QByteArray page(const QString &requestPath, const std::vector<Entry> &entries);

/// "&", "<", ">", '"' and "'" as HTML character references.
QString escapedHtml(const QString &text);

/// The UTF-8 bytes of `piece`, with every byte outside A-Z, a-z, 0-9 and "-._~" percent-encoded.
QString encodedPathPiece(const QString &piece);

} // namespace SiteStaticListing
} // namespace kiv
