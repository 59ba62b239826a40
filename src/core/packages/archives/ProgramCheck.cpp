#include "core/packages/archives/ProgramCheck.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QFile>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SystemError.h"

namespace kiv::ProgramCheck {

namespace {

// Every caller, the Bun and service installers included, shows this one sentence.
const QString notStandalone =
    QStringLiteral("This PHP download is not a standalone native executable for this computer.");

// ELF layout: the 64-bit header, its program headers and the dynamic section's entries.
constexpr std::uint64_t headerSize = 64;
constexpr std::uint64_t programHeaderSize = 56;
constexpr std::uint64_t sectionHeaderSize = 64;
constexpr std::uint64_t dynamicEntrySize = 16;
constexpr std::uint8_t class64 = 2;
constexpr std::uint8_t littleEndian = 1;
constexpr std::uint32_t currentVersion = 1;
constexpr std::uint16_t typeProgram = 2;      // ET_EXEC
constexpr std::uint16_t typeSharedObject = 3; // ET_DYN: shared objects and position-independent programs
constexpr std::uint16_t machineX86_64 = 62;
constexpr std::uint16_t machineAarch64 = 183;

constexpr std::uint32_t segmentLoad = 1;
constexpr std::uint32_t segmentDynamic = 2;
constexpr std::uint32_t segmentInterpreter = 3;

constexpr std::int64_t tagNull = 0;
constexpr std::int64_t tagStringTable = 5;
constexpr std::int64_t tagStringTableSize = 10;
constexpr std::int64_t tagRunPathOld = 15; // DT_RPATH
constexpr std::int64_t tagRunPath = 29;    // DT_RUNPATH
constexpr std::int64_t tagFlags1 = 0x6ffffffb;
constexpr std::uint64_t flag1PositionIndependentProgram = 0x08000000;

/// Entries that make the loader load a library by name: needed libraries, filters, and audit
/// libraries (lists separated by ":").
constexpr std::int64_t libraryTags[] = {
    1,          // DT_NEEDED
    0x7ffffffd, // DT_AUXILIARY
    0x7fffffff, // DT_FILTER
    0x6ffffefc, // DT_AUDIT
    0x6ffffefb, // DT_DEPAUDIT
};

constexpr std::uint16_t largestProgramHeaderCount = 4'096;
constexpr std::uint64_t largestDynamicSection = 1'048'576;
/// The loader's own limit for a path.
constexpr std::uint64_t longestName = 4'096;
/// How far a path relative to the file's own folder may climb: a package keeps its programs
/// and modules at most this many folders below its top (lib/php/extensions/<api>/x.so).
constexpr int largestOriginClimb = 4;

const QString systemLibraryFolders[] = {
    QStringLiteral("/lib/"),
    QStringLiteral("/lib64/"),
    QStringLiteral("/usr/lib/"),
    QStringLiteral("/usr/lib64/"),
};

[[noreturn]] void refuse()
{
    throw KIVError(notStandalone);
}

/// Bounds-checked little-endian reads; any read outside the file refuses it.
class Image
{
public:
    explicit Image(QByteArrayView data)
        : m_data(data)
    {}

    std::uint64_t size() const { return static_cast<std::uint64_t>(m_data.size()); }
    bool contains(std::uint64_t offset, std::uint64_t length) const
    {
        return offset <= size() && length <= size() - offset;
    }
    std::uint64_t read(std::uint64_t offset, int width) const
    {
        if (!contains(offset, static_cast<std::uint64_t>(width))) {
            refuse();
        }
        std::uint64_t value = 0;
        for (int byte = width - 1; byte >= 0; --byte) {
            value = (value << 8) | static_cast<std::uint8_t>(m_data[static_cast<qsizetype>(offset) + byte]);
        }
        return value;
    }
    std::uint8_t byte(std::uint64_t offset) const { return static_cast<std::uint8_t>(read(offset, 1)); }
    std::uint16_t half(std::uint64_t offset) const { return static_cast<std::uint16_t>(read(offset, 2)); }
    std::uint32_t word(std::uint64_t offset) const { return static_cast<std::uint32_t>(read(offset, 4)); }
    std::uint64_t doubleWord(std::uint64_t offset) const { return read(offset, 8); }

    /// The UTF-8 text from `offset` up to the first zero byte, which must come before `end` and
    /// within `longestName` bytes.
    QString text(std::uint64_t offset, std::uint64_t end) const
    {
        if (end > size() || offset >= end) {
            refuse();
        }
        const std::uint64_t searched = std::min(end - offset, longestName + 1);
        const QByteArrayView area =
            m_data.sliced(static_cast<qsizetype>(offset), static_cast<qsizetype>(searched));
        const qsizetype zero = area.indexOf('\0');
        if (zero < 0) {
            refuse();
        }
        const QByteArrayView bytes = area.first(zero);
        if (!bytes.isValidUtf8()) {
            refuse();
        }
        return QString::fromUtf8(bytes);
    }

private:
    QByteArrayView m_data;
};

struct Segment
{
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
    std::uint64_t address = 0;
    std::uint64_t fileSize = 0;
};

bool isInSystemFolder(const QString &path)
{
    const QString folder = path + QLatin1Char('/');
    for (const QString &prefix : systemLibraryFolders) {
        if (folder.startsWith(prefix)) {
            return true;
        }
    }
    return false;
}

/// A place the loader looks for or loads a library from: a system library folder, or a place
/// inside the file's own package reached from its folder ($ORIGIN).
bool isTrustedLocation(const QString &path)
{
    for (const QString &origin : {QStringLiteral("$ORIGIN"), QStringLiteral("${ORIGIN}")}) {
        if (path == origin || path.startsWith(origin + QLatin1Char('/'))) {
            const QString rest = path.mid(origin.size());
            if (rest.contains(QLatin1Char('$'))) {
                return false;
            }
            int climbed = 0;
            bool descended = false;
            for (const QString &piece : rest.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
                if (piece == QLatin1String("..")) {
                    if (descended || ++climbed > largestOriginClimb) {
                        return false;
                    }
                } else if (piece != QLatin1String(".")) {
                    descended = true;
                }
            }
            return true;
        }
    }
    if (!path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('$'))) {
        return false; // relative to the working folder, or a loader token we do not accept
    }
    for (const QString &piece : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (piece == QLatin1String("..")) {
            return false;
        }
    }
    return isInSystemFolder(path);
}

/// A library named by the file: a bare name is looked up along the search paths checked
/// separately; a name with a folder must be a trusted location itself.
bool isTrustedLibrary(const QString &name)
{
    if (name.isEmpty()) {
        return false;
    }
    if (!name.contains(QLatin1Char('/'))) {
        return !name.contains(QLatin1Char('$'));
    }
    return isTrustedLocation(name);
}

/// Every entry of a ":"-separated list must pass; an empty entry would mean the working folder.
bool allEntriesPass(const QString &list, bool (*passes)(const QString &))
{
    for (const QString &entry : list.split(QLatin1Char(':'))) {
        if (entry.isEmpty() || !passes(entry)) {
            return false;
        }
    }
    return true;
}

/// The file offset of `length` bytes at virtual `address`, found through the loaded segments.
std::uint64_t fileOffset(const std::vector<Segment> &segments, std::uint64_t address, std::uint64_t length)
{
    for (const Segment &segment : segments) {
        if (segment.type != segmentLoad || address < segment.address) {
            continue;
        }
        const std::uint64_t into = address - segment.address;
        if (into < segment.fileSize && length <= segment.fileSize - into) {
            return segment.offset + into;
        }
    }
    refuse();
}

struct DynamicSection
{
    std::vector<std::pair<std::int64_t, std::uint64_t>> entries;
    std::optional<std::uint64_t> stringTable;
    std::optional<std::uint64_t> stringTableSize;
    std::uint64_t flags1 = 0;
};

DynamicSection readDynamicSection(const Image &image, const Segment &segment)
{
    if (segment.fileSize > largestDynamicSection) {
        refuse();
    }
    DynamicSection dynamic;
    for (std::uint64_t at = segment.offset;; at += dynamicEntrySize) {
        if (at + dynamicEntrySize > segment.offset + segment.fileSize) {
            refuse(); // no terminating entry inside the section
        }
        const auto tag = static_cast<std::int64_t>(image.doubleWord(at));
        const std::uint64_t value = image.doubleWord(at + 8);
        if (tag == tagNull) {
            break;
        }
        if (tag == tagStringTable) {
            dynamic.stringTable = value;
        } else if (tag == tagStringTableSize) {
            dynamic.stringTableSize = value;
        } else if (tag == tagFlags1) {
            dynamic.flags1 = value;
        }
        dynamic.entries.emplace_back(tag, value);
    }
    return dynamic;
}

void checkDynamicNames(const Image &image, const std::vector<Segment> &segments,
                       const DynamicSection &dynamic)
{
    std::optional<std::uint64_t> tableOffset;
    for (const auto &[tag, value] : dynamic.entries) {
        const bool isLibrary =
            std::find(std::begin(libraryTags), std::end(libraryTags), tag) != std::end(libraryTags);
        const bool isSearchPath = tag == tagRunPath || tag == tagRunPathOld;
        if (!isLibrary && !isSearchPath) {
            continue;
        }
        if (!dynamic.stringTable || !dynamic.stringTableSize) {
            refuse();
        }
        if (!tableOffset) {
            tableOffset = fileOffset(segments, *dynamic.stringTable, *dynamic.stringTableSize);
        }
        if (value >= *dynamic.stringTableSize) {
            refuse();
        }
        const QString name = image.text(*tableOffset + value, *tableOffset + *dynamic.stringTableSize);
        if (!allEntriesPass(name, isLibrary ? isTrustedLibrary : isTrustedLocation)) {
            refuse();
        }
    }
}

/// Refuses an image that is not a whole current 64-bit little-endian ELF file for `machine`
/// with its section and program header tables inside it.
void checkHeaders(const Image &image, std::uint16_t machine)
{
    if (image.size() < headerSize || image.word(0) != 0x464c457f || image.byte(4) != class64 ||
        image.byte(5) != littleEndian || image.byte(6) != currentVersion) {
        refuse();
    }
    if (image.half(18) != machine || image.word(20) != currentVersion || image.half(52) != headerSize ||
        image.half(54) != programHeaderSize) {
        refuse();
    }
    // The section table comes last in the file: a download cut short anywhere loses part of it.
    const std::uint64_t sectionsAt = image.doubleWord(40);
    const std::uint64_t sectionCount = std::max<std::uint16_t>(image.half(60), 1);
    if (sectionsAt != 0 && (image.half(58) != sectionHeaderSize ||
                            !image.contains(sectionsAt, sectionCount * sectionHeaderSize))) {
        refuse();
    }
    const std::uint64_t headersAt = image.doubleWord(32);
    const std::uint16_t headerCount = image.half(56);
    if (headerCount < 1 || headerCount > largestProgramHeaderCount ||
        !image.contains(headersAt, headerCount * programHeaderSize)) {
        refuse();
    }
}

/// The image's segments, its one interpreter and one dynamic segment if any.
struct ProgramSegments
{
    std::vector<Segment> all;
    std::optional<Segment> interpreter;
    std::optional<Segment> dynamic;
};

/// Refuses a segment the file does not hold, a second interpreter or dynamic segment, and an
/// image with nothing to load.
ProgramSegments readSegments(const Image &image)
{
    const std::uint64_t headersAt = image.doubleWord(32);
    const std::uint16_t headerCount = image.half(56);
    ProgramSegments segments;
    segments.all.reserve(headerCount);
    bool loads = false;
    for (std::uint64_t index = 0; index < headerCount; ++index) {
        const std::uint64_t at = headersAt + index * programHeaderSize;
        const Segment segment{
            .type = image.word(at),
            .offset = image.doubleWord(at + 8),
            .address = image.doubleWord(at + 16),
            .fileSize = image.doubleWord(at + 32),
        };
        // A segment the file does not hold would be mapped past its end: a cut-off download.
        if (!image.contains(segment.offset, segment.fileSize)) {
            refuse();
        }
        if (segment.type == segmentLoad) {
            loads = true;
        } else if (segment.type == segmentInterpreter) {
            if (segments.interpreter) {
                refuse();
            }
            segments.interpreter = segment;
        } else if (segment.type == segmentDynamic) {
            if (segments.dynamic) {
                refuse();
            }
            segments.dynamic = segment;
        }
        segments.all.push_back(segment);
    }
    if (!loads) {
        refuse();
    }
    return segments;
}

} // namespace

QString executableArchitecture(const QString &architecture)
{
    return architecture == QLatin1String("arm64") ? QStringLiteral("aarch64") : architecture;
}

void validate(QByteArrayView data, const QString &architecture, bool isExtension)
{
    std::uint16_t machine = 0;
    if (architecture == QLatin1String("x86_64")) {
        machine = machineX86_64;
    } else if (architecture == QLatin1String("aarch64")) {
        machine = machineAarch64;
    } else {
        refuse();
    }
    const Image image(data);
    checkHeaders(image, machine);
    const std::uint16_t type = image.half(16);
    const ProgramSegments segments = readSegments(image);
    if (segments.interpreter) {
        const Segment &interpreter = *segments.interpreter;
        const QString path = image.text(interpreter.offset, interpreter.offset + interpreter.fileSize);
        if (!path.startsWith(QLatin1Char('/')) || !isTrustedLocation(path)) {
            refuse();
        }
    }
    DynamicSection dynamic;
    if (segments.dynamic) {
        dynamic = readDynamicSection(image, *segments.dynamic);
        checkDynamicNames(image, segments.all, dynamic);
    }

    // A position-independent program is a shared object with an interpreter or the loader's
    // PIE flag; a module PHP loads is a shared object with neither.
    const bool isPositionIndependentProgram =
        type == typeSharedObject &&
        (segments.interpreter || (dynamic.flags1 & flag1PositionIndependentProgram) != 0);
    const bool isProgram = type == typeProgram || isPositionIndependentProgram;
    const bool isModule = type == typeSharedObject && !isPositionIndependentProgram && segments.dynamic;
    if (isExtension ? !isModule : !isProgram) {
        refuse();
    }
}

void validateFile(const QString &path, const QString &architecture, bool isExtension)
{
    // A pipe in the program's place must not hold the thread: the type is judged on what was
    // opened.
    const FileDescriptor file(
        open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.isOpen()) {
        throwSystemError(errno, path);
    }
    struct stat status = {};
    if (fstat(file.get(), &status) != 0) {
        throwSystemError(errno, path);
    }
    validateOpened(file.get(), status, path, architecture, isExtension);
}

void validateOpened(int descriptor, const struct stat &status, const QString &path,
                    const QString &architecture, bool isExtension)
{
    if (!S_ISREG(status.st_mode) || status.st_size == 0) {
        validate({}, architecture, isExtension);
        return;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    void *mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (mapped == MAP_FAILED) {
        throwSystemError(errno, path);
    }
    const std::unique_ptr<void, std::function<void(void *)>> mapping(
        mapped, [size](void *address) { munmap(address, size); });
    validate(QByteArrayView(static_cast<const char *>(mapped), static_cast<qsizetype>(size)), architecture,
             isExtension);
}

} // namespace kiv::ProgramCheck
