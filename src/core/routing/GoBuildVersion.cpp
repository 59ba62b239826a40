#include "core/routing/GoBuildVersion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>

#include <nlohmann/json.hpp>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/JsonQt.h"

namespace kiv::GoBuildVersion {

namespace {

/// Thrown by every step of the reader for input it cannot take; never leaves this file.
struct Invalid
{};

constexpr std::uint64_t largestPiece = 1'048'576;
constexpr std::uint64_t readBudget = 4'194'304;
constexpr std::uint64_t largestText = 1'048'576;
constexpr std::uint16_t machineX86_64 = 62;
constexpr std::uint16_t machineAArch64 = 183;
constexpr std::uint32_t loadSegment = 1;
constexpr std::uint32_t sectionWithoutBytes = 8;
constexpr std::uint64_t headerCountLimit = 1'024;
const QByteArray buildInfoMagic("\xff Go buildinf:", 14);

/// Positional reads of one open executable within a total budget, so a hostile file can never
/// make the reader touch more than a few MiB of it.
class Reader
{
public:
    Reader(int descriptor, std::uint64_t size)
        : m_descriptor(descriptor)
        , m_size(size)
    {}

    QByteArray bytes(std::uint64_t offset, std::uint64_t count)
    {
        if (count > largestPiece || offset > m_size || m_size - offset < count ||
            m_total + count > readBudget || offset >= (std::uint64_t(1) << 63)) {
            throw Invalid{};
        }
        m_total += count;
        QByteArray buffer(static_cast<qsizetype>(count), Qt::Uninitialized);
        std::uint64_t done = 0;
        while (done < count) {
            const ssize_t got =
                ::pread(m_descriptor, buffer.data() + done, count - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                throw Invalid{};
            }
            done += static_cast<std::uint64_t>(got);
        }
        return buffer;
    }

    std::uint64_t size() const { return m_size; }

private:
    int m_descriptor;
    std::uint64_t m_size;
    std::uint64_t m_total = 0;
};

std::uint64_t uintAt(const QByteArray &bytes, qsizetype offset, int width, bool big)
{
    if (offset < 0 || width < 1 || width > 8 || bytes.size() - offset < width) {
        throw Invalid{};
    }
    std::uint64_t value = 0;
    for (int index = 0; index < width; ++index) {
        const auto byte = static_cast<std::uint8_t>(bytes[offset + (big ? index : width - 1 - index)]);
        value = (value << 8) | byte;
    }
    return value;
}

/// An unsigned LEB128 length and that many bytes, starting at `position`, which moves past them.
QByteArray inlineString(const QByteArray &bytes, qsizetype &position, std::uint64_t maximum)
{
    std::uint64_t length = 0;
    for (int index = 0;; ++index) {
        if (index == 10 || position >= bytes.size()) {
            throw Invalid{};
        }
        const auto byte = static_cast<std::uint8_t>(bytes[position++]);
        if (index == 9 && byte > 1) {
            throw Invalid{};
        }
        length |= std::uint64_t(byte & 0x7f) << (7 * index);
        if ((byte & 0x80) == 0) {
            break;
        }
    }
    if (length > maximum || static_cast<std::uint64_t>(bytes.size() - position) < length) {
        throw Invalid{};
    }
    QByteArray result = bytes.mid(position, static_cast<qsizetype>(length));
    position += static_cast<qsizetype>(length);
    return result;
}

struct Segment
{
    std::uint64_t address = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

/// The file offset of `count` bytes at virtual `address`, through the first load segment that
/// holds them all.
std::uint64_t mapped(const std::vector<Segment> &segments, std::uint64_t address, std::uint64_t count)
{
    for (const Segment &segment : segments) {
        if (segment.address <= address && address - segment.address <= segment.size &&
            segment.size - (address - segment.address) >= count) {
            return segment.offset + (address - segment.address);
        }
    }
    throw Invalid{};
}

struct Section
{
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

QByteArray nameAt(const QByteArray &table, std::uint64_t offset)
{
    if (offset >= static_cast<std::uint64_t>(table.size())) {
        throw Invalid{};
    }
    const qsizetype end = table.indexOf('\0', static_cast<qsizetype>(offset));
    if (end < 0) {
        throw Invalid{};
    }
    return table.mid(static_cast<qsizetype>(offset), end - static_cast<qsizetype>(offset));
}

/// Walks the ELF headers to the build-information section and remembers the load segments that
/// its pointers may lead into.
Section findBuildInfo(Reader &reader, std::vector<Segment> &segments, bool &big)
{
    const QByteArray header = reader.bytes(0, 64);
    if (!header.startsWith("\x7f"
                           "ELF") ||
        header[4] != 2 || (header[5] != 1 && header[5] != 2)) {
        throw Invalid{};
    }
    big = header[5] == 2;
    const auto machine = uintAt(header, 18, 2, big);
    if (machine != machineX86_64 && machine != machineAArch64) {
        throw Invalid{};
    }
    const std::uint64_t programOffset = uintAt(header, 32, 8, big);
    const std::uint64_t sectionOffset = uintAt(header, 40, 8, big);
    const std::uint64_t programEntrySize = uintAt(header, 54, 2, big);
    const std::uint64_t programCount = uintAt(header, 56, 2, big);
    const std::uint64_t sectionEntrySize = uintAt(header, 58, 2, big);
    const std::uint64_t sectionCount = uintAt(header, 60, 2, big);
    const std::uint64_t namesIndex = uintAt(header, 62, 2, big);
    if (programEntrySize != 56 || sectionEntrySize != 64 || programCount > headerCountLimit ||
        sectionCount == 0 || sectionCount > headerCountLimit || namesIndex >= sectionCount) {
        throw Invalid{};
    }

    const QByteArray programs = reader.bytes(programOffset, programCount * 56);
    for (std::uint64_t index = 0; index < programCount; ++index) {
        const qsizetype at = static_cast<qsizetype>(index * 56);
        if (uintAt(programs, at, 4, big) != loadSegment) {
            continue;
        }
        const Segment segment{uintAt(programs, at + 16, 8, big), uintAt(programs, at + 8, 8, big),
                              uintAt(programs, at + 32, 8, big)};
        if (segment.offset > reader.size() || segment.size > reader.size() - segment.offset) {
            throw Invalid{};
        }
        segments.push_back(segment);
    }

    const QByteArray sections = reader.bytes(sectionOffset, sectionCount * 64);
    const qsizetype namesAt = static_cast<qsizetype>(namesIndex * 64);
    const QByteArray names =
        reader.bytes(uintAt(sections, namesAt + 24, 8, big), uintAt(sections, namesAt + 32, 8, big));
    std::optional<Section> found;
    for (std::uint64_t index = 0; index < sectionCount; ++index) {
        const qsizetype at = static_cast<qsizetype>(index * 64);
        if (nameAt(names, uintAt(sections, at, 4, big)) != ".go.buildinfo") {
            continue;
        }
        const Section section{uintAt(sections, at + 24, 8, big), uintAt(sections, at + 32, 8, big)};
        if (found || uintAt(sections, at + 4, 4, big) == sectionWithoutBytes || section.size < 32 ||
            section.size > largestPiece || section.offset > reader.size() ||
            section.size > reader.size() - section.offset) {
            throw Invalid{};
        }
        found = section;
    }
    if (!found) {
        throw Invalid{};
    }
    return *found;
}

QString moduleInfo(Reader &reader)
{
    std::vector<Segment> segments;
    bool big = false;
    const Section section = findBuildInfo(reader, segments, big);
    const QByteArray data = reader.bytes(section.offset, section.size);
    qsizetype start = -1;
    for (qsizetype offset = 0; offset <= data.size() - 32; offset += 16) {
        if (data.mid(offset, buildInfoMagic.size()) == buildInfoMagic) {
            start = offset;
            break;
        }
    }
    if (start < 0) {
        throw Invalid{};
    }
    const auto pointerSize = static_cast<std::uint8_t>(data[start + 14]);
    const auto flags = static_cast<std::uint8_t>(data[start + 15]);
    QByteArray info;
    if ((flags & 2) != 0) {
        qsizetype position = start + 32;
        inlineString(data, position, 256); // the toolchain version
        info = inlineString(data, position, largestText);
    } else {
        if (pointerSize != 8) {
            throw Invalid{};
        }
        const bool dataBig = (flags & 1) != 0;
        const std::uint64_t headerAddress = uintAt(data, start + 24, 8, dataBig);
        const QByteArray stringHeader = reader.bytes(mapped(segments, headerAddress, 16), 16);
        const std::uint64_t textAddress = uintAt(stringHeader, 0, 8, dataBig);
        const std::uint64_t length = uintAt(stringHeader, 8, 8, dataBig);
        if (length > largestText) {
            throw Invalid{};
        }
        info = reader.bytes(mapped(segments, textAddress, length), length);
    }
    if (info.size() < 33 || info[info.size() - 17] != '\n') {
        throw Invalid{};
    }
    const QByteArray text = info.mid(16, info.size() - 32);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = decoder(text);
    if (decoder.hasError()) {
        throw Invalid{};
    }
    return decoded;
}

bool sameFile(const struct stat &first, const struct stat &second)
{
    return FileIdentity::of(first) == FileIdentity::of(second);
}

/// A flag value as the Go tool wrote it: a JSON-quoted string, a back-quoted one, or bare.
std::optional<QString> unquote(const QString &text)
{
    if (text.startsWith(QLatin1Char('"'))) {
        try {
            const nlohmann::json value = nlohmann::json::parse(text.toStdString());
            if (!value.is_string()) {
                return std::nullopt;
            }
            return QString::fromStdString(value.get<std::string>());
        } catch (const nlohmann::json::exception &) {
            return std::nullopt;
        }
    }
    if (text.size() >= 2 && text.startsWith(QLatin1Char('`')) && text.endsWith(QLatin1Char('`'))) {
        return text.mid(1, text.size() - 2);
    }
    return text;
}

/// Splits a flag string into words as a shell does; none for an unterminated quote or a final
/// backslash.
std::optional<QStringList> words(const QString &text)
{
    QStringList result;
    QString word;
    bool inWord = false;
    QChar quote;
    for (qsizetype index = 0; index < text.size(); ++index) {
        const QChar character = text[index];
        if (quote == QLatin1Char('\'')) {
            if (character == quote) {
                quote = QChar();
            } else {
                word += character;
            }
            continue;
        }
        if (character == QLatin1Char('\\')) {
            if (index + 1 >= text.size()) {
                return std::nullopt;
            }
            word += text[++index];
            inWord = true;
            continue;
        }
        if (!quote.isNull()) {
            if (character == quote) {
                quote = QChar();
            } else {
                word += character;
            }
            continue;
        }
        if (character == QLatin1Char('"') || character == QLatin1Char('\'')) {
            quote = character;
            inWord = true;
        } else if (character.isSpace()) {
            if (inWord && !word.isEmpty()) {
                result.append(word);
            }
            word.clear();
            inWord = false;
        } else {
            word += character;
            inWord = true;
        }
    }
    if (!quote.isNull()) {
        return std::nullopt;
    }
    if (!word.isEmpty()) {
        result.append(word);
    }
    return result;
}

/// The release versions that "-X" link flags assign to the tool's version variables; none when
/// a flag cannot be read or assigns something that is not a release.
std::optional<std::set<QString>> linkedVersions(const QStringList &lines, WebTool tool)
{
    const QString prefix = QStringLiteral("build\t-ldflags=");
    const QStringList variables = WebTools::versionVariables(tool);
    std::set<QString> found;
    for (const QString &line : lines) {
        if (!line.startsWith(prefix)) {
            continue;
        }
        const std::optional<QString> flags = unquote(line.mid(prefix.size()));
        const std::optional<QStringList> split = flags ? words(*flags) : std::nullopt;
        if (!split) {
            return std::nullopt;
        }
        QStringList assignments;
        for (qsizetype index = 0; index < split->size(); ++index) {
            const QString &word = split->at(index);
            if (word == QLatin1String("-X")) {
                if (index + 1 < split->size()) {
                    assignments.append(split->at(++index));
                }
            } else if (word.startsWith(QLatin1String("-X="))) {
                assignments.append(word.mid(3));
            }
        }
        for (const QString &assignment : assignments) {
            const qsizetype equals = assignment.indexOf(QLatin1Char('='));
            if (equals < 0 || !variables.contains(assignment.left(equals))) {
                continue;
            }
            const std::optional<QString> version = release(assignment.mid(equals + 1));
            if (!version) {
                return std::nullopt;
            }
            found.insert(*version);
        }
    }
    return found;
}

} // namespace

FileIdentity FileIdentity::of(const struct stat &status)
{
    return FileIdentity{
        .device = static_cast<std::int64_t>(static_cast<std::int32_t>(status.st_dev)),
        .inode = static_cast<std::uint64_t>(status.st_ino),
        .size = static_cast<std::int64_t>(status.st_size),
        .modifiedSeconds = static_cast<std::int64_t>(status.st_mtim.tv_sec),
        .modifiedNanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_nsec),
        .changedSeconds = static_cast<std::int64_t>(status.st_ctim.tv_sec),
        .changedNanoseconds = static_cast<std::int64_t>(status.st_ctim.tv_nsec),
    };
}

std::optional<FileIdentity> FileIdentity::read(const QString &path)
{
    struct stat status = {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return of(status);
}

void to_json(nlohmann::ordered_json &json, const FileIdentity &identity)
{
    json = nlohmann::ordered_json{
        {"device", identity.device},
        {"inode", identity.inode},
        {"size", identity.size},
        {"modifiedSeconds", identity.modifiedSeconds},
        {"modifiedNanoseconds", identity.modifiedNanoseconds},
        {"changedSeconds", identity.changedSeconds},
        {"changedNanoseconds", identity.changedNanoseconds},
    };
}

void from_json(const nlohmann::ordered_json &json, FileIdentity &identity)
{
    identity.device = json.at("device").get<std::int64_t>();
    identity.inode = json.at("inode").get<std::uint64_t>();
    identity.size = json.at("size").get<std::int64_t>();
    identity.modifiedSeconds = json.at("modifiedSeconds").get<std::int64_t>();
    identity.modifiedNanoseconds = json.at("modifiedNanoseconds").get<std::int64_t>();
    identity.changedSeconds = json.at("changedSeconds").get<std::int64_t>();
    identity.changedNanoseconds = json.at("changedNanoseconds").get<std::int64_t>();
}

std::optional<QString> moduleInformation(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    const FileDescriptor file(::open(encoded.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    struct stat before = {};
    if (!file.isOpen() || ::fstat(file.get(), &before) != 0 || !S_ISREG(before.st_mode) ||
        before.st_size < 32) {
        return std::nullopt;
    }
    std::optional<QString> text;
    try {
        Reader reader(file.get(), static_cast<std::uint64_t>(before.st_size));
        text = moduleInfo(reader);
    } catch (const Invalid &) {
        return std::nullopt;
    }
    struct stat after = {};
    if (::fstat(file.get(), &after) != 0 || !sameFile(before, after) ||
        FileIdentity::read(path) != FileIdentity::of(after)) {
        return std::nullopt; // replaced or changed while it was read
    }
    return text;
}

std::optional<QString> versionOf(const QString &path, WebTool tool)
{
    const std::optional<QString> text = moduleInformation(path);
    return text ? versionIn(*text, tool) : std::nullopt;
}

std::optional<QString> versionIn(const QString &text, WebTool tool)
{
    if (text.toUtf8().size() > static_cast<qsizetype>(largestText)) {
        return std::nullopt;
    }
    const QString module = WebTools::modulePath(tool);
    const QStringList lines = text.split(QLatin1Char('\n'));
    QStringList modLines;
    QStringList paths;
    QStringList depLines;
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("mod\t"))) {
            modLines.append(line);
        } else if (line.startsWith(QLatin1String("path\t"))) {
            paths.append(line.mid(5));
        } else if (line.startsWith(QStringLiteral("dep\t") + module + QLatin1Char('\t'))) {
            depLines.append(line);
        }
    }

    QString chosen;
    if (tool == WebTool::caddy && depLines.size() == 1 && modLines.size() <= 1 && paths.size() == 1) {
        chosen = depLines.front(); // caddy built as a dependency of a custom main module
    } else {
        if (modLines.size() != 1 || paths.size() != 1) {
            return std::nullopt;
        }
        const QStringList fields = modLines.front().split(QLatin1Char('\t'));
        if (fields.size() < 3 || fields[1] != module ||
            (paths.front() != module && !paths.front().startsWith(module + QLatin1Char('/')))) {
            return std::nullopt;
        }
        chosen = modLines.front();
    }
    const QStringList fields = chosen.split(QLatin1Char('\t'));
    if (fields.size() < 3) {
        return std::nullopt;
    }
    const std::optional<QString> moduleVersion = release(fields[2]);
    const qsizetype chosenAt = lines.indexOf(chosen);
    if (chosenAt + 1 < lines.size() && lines[chosenAt + 1].startsWith(QLatin1String("=>\t"))) {
        return std::nullopt; // a replaced module says nothing about the release
    }

    const std::optional<std::set<QString>> linked = linkedVersions(lines, tool);
    if (!linked) {
        return std::nullopt;
    }
    if (tool == WebTool::caddy && moduleVersion) {
        return moduleVersion;
    }
    if (!linked->empty()) {
        return linked->size() == 1 ? std::optional<QString>(*linked->begin()) : std::nullopt;
    }
    return moduleVersion;
}

std::optional<QString> release(const QString &version)
{
    static const QRegularExpression releasePattern(
        QStringLiteral("^[0-9]+\\.[0-9]+\\.[0-9]+(?:[-+][A-Za-z0-9.-]+)?$"));
    static const QRegularExpression pseudoVersion(
        QStringLiteral("[0-9]{14}-[a-f0-9]{12}(?:\\+incompatible)?$"));
    const QString rest = version.startsWith(QLatin1Char('v')) ? version.mid(1) : version;
    if (rest.size() > 96 || rest.contains(QLatin1String("-0.")) || !releasePattern.match(rest).hasMatch() ||
        pseudoVersion.match(rest).hasMatch()) {
        return std::nullopt;
    }
    return rest;
}

} // namespace kiv::GoBuildVersion
