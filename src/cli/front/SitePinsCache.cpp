#include "cli/front/SitePinsCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "cli/front/BoundedFile.h"
#include "cli/front/FrontError.h"
#include "cli/front/FrontPath.h"

namespace kiv::front::SitePinsCache {

namespace {

constexpr std::string_view magic = "KIV site pins 1\n";
constexpr std::size_t keyFields = 7;
constexpr std::size_t headerSize = magic.size() + (keyFields + 1) * sizeof(std::uint64_t);
/// The copy never holds more than the registry it was made of (at most 8 MiB) plus its header.
constexpr std::size_t largestCopy = 8'388'608 + headerSize;

enum Pinned : unsigned char { php = 1, node = 2 };

std::array<std::uint64_t, keyFields> fields(const Key &key)
{
    return {key.device,         key.inode,          key.size,
            key.modifiedSeconds, key.modifiedNanoseconds, key.changedSeconds,
            key.changedNanoseconds};
}

void appendNumber(std::string &bytes, std::uint64_t value)
{
    bytes.append(reinterpret_cast<const char *>(&value), sizeof value);
}

void appendText(std::string &bytes, std::string_view text)
{
    const auto length = static_cast<std::uint32_t>(text.size());
    bytes.append(reinterpret_cast<const char *>(&length), sizeof length);
    bytes.append(text);
}

/// Reads the copy's bytes in order; every read past the end fails the whole copy.
class Cursor
{
public:
    explicit Cursor(std::string_view bytes)
        : m_bytes(bytes)
    {}

    template <typename Number>
    bool number(Number &value)
    {
        if (m_bytes.size() < sizeof value) {
            return false;
        }
        std::memcpy(&value, m_bytes.data(), sizeof value);
        m_bytes.remove_prefix(sizeof value);
        return true;
    }

    bool text(std::string_view &value)
    {
        std::uint32_t length = 0;
        if (!number(length) || m_bytes.size() < length) {
            return false;
        }
        value = m_bytes.substr(0, length);
        m_bytes.remove_prefix(length);
        return true;
    }

    bool atEnd() const { return m_bytes.empty(); }

private:
    std::string_view m_bytes;
};

/// The copy's bytes, or nothing when it is missing, not a plain file of this account that only
/// this account may change, or too large.
std::optional<std::string> readCopy(const std::string &path)
{
    try {
        BoundedFile file(path, largestCopy);
        const struct stat &status = file.status();
        if (status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return std::nullopt;
        }
        std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
        std::size_t filled = 0;
        while (filled < bytes.size()) {
            const std::size_t count = file.read(bytes.data() + filled, bytes.size() - filled);
            if (count == 0) {
                return std::nullopt;
            }
            filled += count;
        }
        char more = 0;
        if (file.read(&more, 1) != 0) {
            return std::nullopt;
        }
        return bytes;
    } catch (const FrontError &) {
        return std::nullopt;
    }
}

/// Checks the whole copy before anything is handed on, so a damaged copy changes nothing.
bool isSound(std::string_view records, std::uint64_t count)
{
    Cursor cursor(records);
    std::string_view text;
    for (std::uint64_t index = 0; index < count; ++index) {
        unsigned char pinned = 0;
        if (!cursor.text(text) || !cursor.number(pinned) || (pinned & ~(php | node)) != 0 ||
            ((pinned & php) != 0 && !cursor.text(text)) || ((pinned & node) != 0 && !cursor.text(text))) {
            return false;
        }
    }
    return cursor.atEnd();
}

/// `<root>/cache`, made private when missing; nothing when it is not a folder of this account
/// that only this account may change.
std::optional<std::string> cacheFolder(const std::string &root)
{
    const std::string folder = FrontPath::join(root, "cache");
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::nullopt;
    }
    struct stat status
    {};
    if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::nullopt;
    }
    return folder;
}

/// Whether the registry last changed long enough ago that a later change cannot carry the same
/// times: file systems stamp changes with a coarse clock (one tick, or a whole second or two).
bool isSettled(const Key &key)
{
    constexpr std::uint64_t settlingSeconds = 2;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec >= 0 && key.changedSeconds + settlingSeconds <= static_cast<std::uint64_t>(now.tv_sec) &&
           key.modifiedSeconds + settlingSeconds <= static_cast<std::uint64_t>(now.tv_sec);
}

bool writeAll(int descriptor, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t count = ::write(descriptor, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

} // namespace

Key Key::of(const struct stat &registry)
{
    return Key{
        .device = static_cast<std::uint64_t>(registry.st_dev),
        .inode = static_cast<std::uint64_t>(registry.st_ino),
        .size = static_cast<std::uint64_t>(registry.st_size),
        .modifiedSeconds = static_cast<std::uint64_t>(registry.st_mtim.tv_sec),
        .modifiedNanoseconds = static_cast<std::uint64_t>(registry.st_mtim.tv_nsec),
        .changedSeconds = static_cast<std::uint64_t>(registry.st_ctim.tv_sec),
        .changedNanoseconds = static_cast<std::uint64_t>(registry.st_ctim.tv_nsec),
    };
}

bool visit(const std::string &root, const Key &key, const Visit &visitor)
{
    const std::optional<std::string> bytes = readCopy(FrontPath::join(FrontPath::join(root, "cache"), "site-pins"));
    if (!bytes || bytes->size() < headerSize || std::string_view(*bytes).substr(0, magic.size()) != magic) {
        return false;
    }
    Cursor header(std::string_view(*bytes).substr(magic.size(), headerSize - magic.size()));
    for (const std::uint64_t expected : fields(key)) {
        std::uint64_t stored = 0;
        if (!header.number(stored) || stored != expected) {
            return false;
        }
    }
    std::uint64_t count = 0;
    header.number(count);
    const std::string_view records = std::string_view(*bytes).substr(headerSize);
    if (!isSound(records, count)) {
        return false;
    }
    Cursor cursor(records);
    for (std::uint64_t index = 0; index < count; ++index) {
        std::string_view path;
        unsigned char pinned = 0;
        std::string_view text;
        std::optional<std::string_view> phpVersion;
        std::optional<std::string_view> nodeVersion;
        cursor.text(path);
        cursor.number(pinned);
        if ((pinned & php) != 0 && cursor.text(text)) {
            phpVersion = text;
        }
        if ((pinned & node) != 0 && cursor.text(text)) {
            nodeVersion = text;
        }
        visitor(path, phpVersion, nodeVersion);
    }
    return true;
}

Writer::Writer(const Key &key)
    : m_key(key)
{}

void Writer::restart()
{
    m_records.clear();
    m_count = 0;
}

void Writer::add(std::string_view path, const std::optional<std::string> &phpVersion,
                 const std::optional<std::string> &nodeVersion)
{
    appendText(m_records, path);
    const unsigned char pinned = (phpVersion ? php : 0) | (nodeVersion ? node : 0);
    m_records.push_back(static_cast<char>(pinned));
    if (phpVersion) {
        appendText(m_records, *phpVersion);
    }
    if (nodeVersion) {
        appendText(m_records, *nodeVersion);
    }
    ++m_count;
}

void Writer::save(const std::string &root) const noexcept
{
    try {
        if (headerSize + m_records.size() > largestCopy || !isSettled(m_key)) {
            return;
        }
        const std::optional<std::string> folder = cacheFolder(root);
        if (!folder) {
            return;
        }
        std::string bytes(magic);
        for (const std::uint64_t field : fields(m_key)) {
            appendNumber(bytes, field);
        }
        appendNumber(bytes, m_count);
        bytes += m_records;

        const std::string target = FrontPath::join(*folder, "site-pins");
        const std::string staged = target + "." + std::to_string(getpid()) + ".tmp";
        const int descriptor = open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (descriptor < 0) {
            return;
        }
        const bool written = writeAll(descriptor, bytes);
        const bool closed = close(descriptor) == 0;
        if (!written || !closed || rename(staged.c_str(), target.c_str()) != 0) {
            unlink(staged.c_str());
        }
    } catch (...) {
        // A copy that cannot be made only means reading the registry again next time.
    }
}

} // namespace kiv::front::SitePinsCache
