#include "core/foundation/StoredJson.h"

#include <cmath>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include <QUrl>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/StoredJsonWriter.h"

namespace kiv::StoredJson {

namespace {

/// 2001-01-01 00:00:00 UTC in milliseconds since 1970.
constexpr qint64 referenceDateMilliseconds = 978'307'200'000;
/// Seconds from the reference date to 0001-01-01 and to 9999-12-31, rounded inwards.
constexpr double earliestSeconds = -63'113'904'000.0;
constexpr double latestSeconds = 252'423'993'599.0;

void writeScalar(StoredJsonWriter &writer, const nlohmann::json &value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::string:
        writer.string(std::string_view(value.get_ref<const std::string &>()));
        break;
    case nlohmann::json::value_t::boolean:
        writer.boolean(value.get<bool>());
        break;
    case nlohmann::json::value_t::number_integer:
        writer.integer(value.get<std::int64_t>());
        break;
    case nlohmann::json::value_t::number_unsigned:
        writer.unsignedInteger(value.get<std::uint64_t>());
        break;
    case nlohmann::json::value_t::number_float:
        writer.number(value.get<double>());
        break;
    default:
        writer.null();
        break;
    }
}

/// A container being written and the next of its members.
struct OpenContainer
{
    const nlohmann::json *container;
    nlohmann::json::const_iterator next;
};

} // namespace

/// Walks the containers with a stack of its own, as the reader does: a member this version does
/// not know is kept as it was read, to any depth, and a recursion that deep would end the stack.
void writeValue(StoredJsonWriter &writer, const nlohmann::json &document)
{
    std::vector<OpenContainer> open;
    const nlohmann::json *value = &document;
    while (true) {
        if (value != nullptr) {
            if (value->is_object()) {
                writer.beginObject();
                open.push_back({value, value->cbegin()});
            } else if (value->is_array()) {
                writer.beginArray();
                open.push_back({value, value->cbegin()});
            } else {
                writeScalar(writer, *value);
            }
        }
        if (open.empty()) {
            return;
        }
        OpenContainer &innermost = open.back();
        if (innermost.next == innermost.container->cend()) {
            if (innermost.container->is_object()) {
                writer.endObject();
            } else {
                writer.endArray();
            }
            open.pop_back();
            value = nullptr;
            continue;
        }
        if (innermost.container->is_object()) {
            writer.key(innermost.next.key());
        }
        value = &*innermost.next;
        ++innermost.next;
    }
}

QByteArray encode(const nlohmann::json &document, StoredJsonWriter::Layout layout)
{
    return StoredJsonWriter::text(layout,
                                  [&document](StoredJsonWriter &writer) { writeValue(writer, document); });
}

nlohmann::json decode(const QByteArray &bytes, const QString &what)
{
    nlohmann::json document =
        nlohmann::json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) {
        throw KIVError(QStringLiteral("%1 is not valid JSON.").arg(what));
    }
    return document;
}

void write(const QString &path, const nlohmann::json &document, mode_t mode)
{
    write(
        path, [&document](StoredJsonWriter &writer) { writeValue(writer, document); }, mode);
}

void write(const QString &path, const std::function<void(StoredJsonWriter &writer)> &produce, mode_t mode)
{
    write(path, produce, SizeLimit{.largest = std::numeric_limits<std::int64_t>::max(), .tooLarge = {}},
          mode);
}

void write(const QString &path, const std::function<void(StoredJsonWriter &writer)> &produce,
           const SizeLimit &limit, mode_t mode)
{
    FileCommit::writeAtomically(path, mode, [&](const FileDescriptor &file, const QString &temporary) {
        std::int64_t written = 0;
        StoredJsonWriter writer([&](const char *data, std::size_t size) {
            written += static_cast<std::int64_t>(size);
            if (written > limit.largest) {
                throw KIVError(limit.tooLarge);
            }
            file.writeAll(QByteArrayView(data, static_cast<qsizetype>(size)), temporary);
        });
        produce(writer);
        writer.finish();
    });
}

nlohmann::json read(const QString &path, std::int64_t limit, const QString &what)
{
    return decode(BoundedFile::read(path, limit), what);
}

double date(const QDateTime &time)
{
    return static_cast<double>(time.toMSecsSinceEpoch() - referenceDateMilliseconds) / 1000.0;
}

QDateTime dateFrom(double seconds)
{
    if (!std::isfinite(seconds) || seconds < earliestSeconds || seconds > latestSeconds) {
        throw KIVError(QStringLiteral("A stored date is out of range."));
    }
    return QDateTime::fromMSecsSinceEpoch(referenceDateMilliseconds + std::llround(seconds * 1000.0),
                                          Qt::UTC);
}

QString uuid(const QUuid &id)
{
    const std::array<char, 36> text = uuidText(id);
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

std::array<char, 36> uuidText(const QUuid &id)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::array<char, 36> text{};
    std::size_t at = 0;
    const auto put = [&](std::uint64_t value, int hexDigits) {
        for (int shift = (hexDigits - 1) * 4; shift >= 0; shift -= 4) {
            text[at++] = digits[(value >> shift) & 0xF];
        }
    };
    put(id.data1, 8);
    text[at++] = '-';
    put(id.data2, 4);
    text[at++] = '-';
    put(id.data3, 4);
    text[at++] = '-';
    put((std::uint64_t{id.data4[0]} << 8) | id.data4[1], 4);
    text[at++] = '-';
    for (std::size_t index = 2; index < 8; ++index) {
        put(id.data4[index], 2);
    }
    return text;
}

QUuid uuidFrom(const QString &text)
{
    const QUuid id = QUuid::fromString(text);
    if (id.isNull() || text.size() != 36) {
        throw KIVError(QStringLiteral("\"%1\" is not a valid identifier.").arg(text));
    }
    return id;
}

namespace {

QString withoutTrailingSlashes(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    return path;
}

} // namespace

QString folderURL(const QString &path)
{
    QString folder = path;
    if (!folder.endsWith(QLatin1Char('/'))) {
        folder.append(QLatin1Char('/'));
    }
    return QString::fromUtf8(QUrl::fromLocalFile(folder).toEncoded());
}

QString pathFromFileURL(const QString &url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || !parsed.isLocalFile()) {
        throw KIVError(QStringLiteral("\"%1\" is not a file address.").arg(url));
    }
    QString path = parsed.toLocalFile();
    // A stored folder is absolute; "file:p://a/" names no folder and would read as a relative path.
    if (!path.startsWith(QLatin1Char('/'))) {
        throw KIVError(QStringLiteral("\"%1\" is not a file address.").arg(url));
    }
    path = withoutTrailingSlashes(path);
    // Only a folder its own address gives back is kept: Qt writes some code points (the
    // noncharacters U+FFFE and U+FFFF) in a form it then reads as other ones, so such a folder
    // would be saved as another.
    if (withoutTrailingSlashes(QUrl(folderURL(path), QUrl::StrictMode).toLocalFile()) != path) {
        throw KIVError(QStringLiteral("\"%1\" is not a file address.").arg(url));
    }
    return path;
}

} // namespace kiv::StoredJson
