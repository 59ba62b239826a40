#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUuid>

#include "core/foundation/StoredJsonWriter.h"

namespace kiv {

/// The one form of every JSON file KIV keeps under the data root, shared with the sibling
/// product, which reads and writes the same files: pretty-printed with two spaces, keys sorted,
/// forward slashes escaped as `\/`, dates as seconds since 2001-01-01 00:00:00 UTC (a number with
/// fraction), UUIDs upper-case, folders as `file:///path/` URLs.
namespace StoredJson {

/// The file text of `document`, ending with a line break; in a compact layout, the JSON
/// library's compact text of it.
QByteArray encode(const nlohmann::json &document,
                  StoredJsonWriter::Layout layout = StoredJsonWriter::Layout::stored);

/// Writes `document` as the next value of `writer`.
void writeValue(StoredJsonWriter &writer, const nlohmann::json &document);

/// Parses stored bytes. Throws KIVError("<what> is not valid JSON.") on malformed text, where
/// `what` names the file for the user ("The site registry").
nlohmann::json decode(const QByteArray &bytes, const QString &what);

/// Writes `document` whole and atomically (a new file beside `path`, flushed, renamed over it),
/// created with `mode` from the start.
void write(const QString &path, const nlohmann::json &document, mode_t mode = 0600);

/// The same for a file too large to build as a document first: `produce` writes the one
/// top-level value through the writer, which streams it into the new file.
void write(const QString &path, const std::function<void(StoredJsonWriter &writer)> &produce,
           mode_t mode = 0600);

/// The most bytes a stored file may hold, which its readers refuse beyond, and the sentence that
/// refuses to write a larger one.
struct SizeLimit
{
    std::int64_t largest = 0;
    QString tooLarge;
};

/// The same, stopping with KIVError(`limit.tooLarge`) as soon as the text grows past
/// `limit.largest` bytes; the old file is then left as it was.
void write(const QString &path, const std::function<void(StoredJsonWriter &writer)> &produce,
           const SizeLimit &limit, mode_t mode = 0600);

/// Reads a regular file of at most `limit` bytes without following a link at the last step and
/// without blocking on a FIFO, then decodes it. Throws like `decode` and the bounded reader.
nlohmann::json read(const QString &path, std::int64_t limit, const QString &what);

/// Seconds since 2001-01-01 00:00:00 UTC.
double date(const QDateTime &time);
/// The time of a stored date; throws KIVError for a value that is not finite or lies outside
/// the years 1 to 9999 (a corrupt or hostile file must not overflow the conversion).
QDateTime dateFrom(double seconds);

/// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
QString uuid(const QUuid &id);
/// The same text as ASCII bytes, without a Qt string in between.
std::array<char, 36> uuidText(const QUuid &id);
/// Accepts any letter case; throws KIVError for text that is not a UUID.
QUuid uuidFrom(const QString &text);

/// "file:///Users/a/My%20Site/": absolute, percent-encoded as URLs are, with a trailing slash.
QString folderURL(const QString &path);
/// The path of a `file://` URL, without a trailing slash (except "/"); throws KIVError for any
/// other kind of URL.
QString pathFromFileURL(const QString &url);

} // namespace StoredJson
} // namespace kiv
