#include "runtimerules/ShimCopy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "runtimerules/BoundedFileReader.h"
#include "runtimerules/FrontError.h"
#include "runtimerules/FrontPath.h"

namespace kiv::front::ShimCopy {

namespace {

constexpr std::size_t keyFields = 7;
/// A copy never holds more than the file it was made of (at most 8 MiB) plus its header.
constexpr std::size_t largestCopy = 8'388'608 + 4'096;

std::array<std::uint64_t, keyFields> fields(const Key &key)
{
    return {key.device,
            key.inode,
            key.size,
            key.modifiedSeconds,
            key.modifiedNanoseconds,
            key.changedSeconds,
            key.changedNanoseconds};
}

void appendNumber(std::string &bytes, std::uint64_t value)
{
    bytes.append(reinterpret_cast<const char *>(&value), sizeof value);
}

std::string header(std::string_view format, const Key &key)
{
    std::string bytes(format);
    for (const std::uint64_t field : fields(key)) {
        appendNumber(bytes, field);
    }
    return bytes;
}

std::string cacheFolderPath(const std::string &root)
{
    return FrontPath::join(root, "cache");
}

/// The copy mapped whole (file pages are mapped several at a time, where reading would copy
/// them into fresh memory page by page), or nothing when it is missing, empty, not a plain file
/// of this account that only this account may change, or too large. Copies are replaced by a
/// rename, never changed in place, so a mapped copy stays as it was.
std::optional<Loaded> mapCopy(const std::string &path, const std::string &header)
{
    try {
        const BoundedFileReader file(path, largestCopy);
        const struct stat &status = file.status();
        const auto size = static_cast<std::size_t>(status.st_size);
        if (status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
            size < header.size()) {
            return std::nullopt;
        }
        void *mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.descriptor(), 0);
        if (mapping == MAP_FAILED) {
            return std::nullopt;
        }
        const std::string_view bytes(static_cast<const char *>(mapping), size);
        Loaded loaded(mapping, size, bytes.substr(header.size()));
        if (bytes.substr(0, header.size()) != header) {
            return std::nullopt;
        }
        return loaded;
    } catch (const FrontError &) {
        return std::nullopt;
    }
}

/// `<root>/cache`, made private when missing; nothing when it is not a folder of this account
/// that only this account may change.
std::optional<std::string> cacheFolder(const std::string &root)
{
    const std::string folder = cacheFolderPath(root);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::nullopt;
    }
    struct stat status = {};
    if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::nullopt;
    }
    return folder;
}

/// Whether the file last changed long enough ago that a later change cannot carry the same
/// times: file systems stamp changes with a coarse clock (one tick, or a whole second or two).
bool isSettled(const Key &key, const Clock &clock)
{
    constexpr std::uint64_t settlingSeconds = 2;
    const std::optional<std::uint64_t> seconds = clock();
    return seconds && key.changedSeconds + settlingSeconds <= *seconds &&
           key.modifiedSeconds + settlingSeconds <= *seconds;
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

std::optional<std::uint64_t> wallClock()
{
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(now.tv_sec);
}

Key Key::of(const struct stat &file)
{
    return Key{
        .device = static_cast<std::uint64_t>(file.st_dev),
        .inode = static_cast<std::uint64_t>(file.st_ino),
        .size = static_cast<std::uint64_t>(file.st_size),
        .modifiedSeconds = static_cast<std::uint64_t>(file.st_mtim.tv_sec),
        .modifiedNanoseconds = static_cast<std::uint64_t>(file.st_mtim.tv_nsec),
        .changedSeconds = static_cast<std::uint64_t>(file.st_ctim.tv_sec),
        .changedNanoseconds = static_cast<std::uint64_t>(file.st_ctim.tv_nsec),
    };
}

std::optional<Loaded> load(const std::string &root, std::string_view name, std::string_view format,
                           const Key &key)
{
    return mapCopy(FrontPath::join(cacheFolderPath(root), std::string(name)), header(format, key));
}

Loaded::Loaded(const void *mapping, std::size_t size, std::string_view records)
    : m_mapping(mapping)
    , m_size(size)
    , m_records(records)
{}

Loaded::~Loaded()
{
    if (m_mapping != nullptr) {
        munmap(const_cast<void *>(m_mapping), m_size);
    }
}

Loaded::Loaded(Loaded &&other) noexcept
    : m_mapping(std::exchange(other.m_mapping, nullptr))
    , m_size(other.m_size)
    , m_records(other.m_records)
{}

void save(const std::string &root, std::string_view name, std::string_view format, const Key &key,
          std::string_view records, const Clock &clock) noexcept
{
    try {
        const std::string header = ShimCopy::header(format, key);
        if (header.size() + records.size() > largestCopy || !isSettled(key, clock)) {
            return;
        }
        const std::optional<std::string> folder = cacheFolder(root);
        if (!folder) {
            return;
        }
        const std::string target = FrontPath::join(*folder, std::string(name));
        const std::string staged = target + "." + std::to_string(getpid()) + ".tmp";
        const int descriptor =
            open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (descriptor < 0) {
            return;
        }
        const bool written = writeAll(descriptor, header) && writeAll(descriptor, records);
        const bool closed = close(descriptor) == 0;
        if (!written || !closed || rename(staged.c_str(), target.c_str()) != 0) {
            unlink(staged.c_str());
        }
    } catch (...) {
        // A copy that cannot be made only means reading the file again next time.
    }
}

void Encoder::text(std::string_view value)
{
    const auto length = static_cast<std::uint32_t>(value.size());
    m_bytes.append(reinterpret_cast<const char *>(&length), sizeof length);
    m_bytes.append(value);
}

void Encoder::optionalText(const std::optional<std::string> &value)
{
    byte(value ? 1 : 0);
    if (value) {
        text(*value);
    }
}

void Encoder::byte(unsigned char value)
{
    m_bytes.push_back(static_cast<char>(value));
}

void Encoder::count(std::uint64_t value)
{
    appendNumber(m_bytes, value);
}

template <typename Number> bool Decoder::number(Number &value)
{
    if (m_bytes.size() < sizeof value) {
        return false;
    }
    std::memcpy(&value, m_bytes.data(), sizeof value);
    m_bytes.remove_prefix(sizeof value);
    return true;
}

bool Decoder::text(std::string_view &value)
{
    std::uint32_t length = 0;
    if (!number(length) || m_bytes.size() < length) {
        return false;
    }
    value = m_bytes.substr(0, length);
    m_bytes.remove_prefix(length);
    return true;
}

bool Decoder::optionalText(std::optional<std::string_view> &value)
{
    unsigned char present = 0;
    if (!byte(present) || present > 1) {
        return false;
    }
    value.reset();
    if (present == 1) {
        std::string_view text;
        if (!this->text(text)) {
            return false;
        }
        value = text;
    }
    return true;
}

bool Decoder::bytes(std::uint64_t length, std::string_view &value)
{
    if (m_bytes.size() < length) {
        return false;
    }
    value = m_bytes.substr(0, static_cast<std::size_t>(length));
    m_bytes.remove_prefix(static_cast<std::size_t>(length));
    return true;
}

bool Decoder::byte(unsigned char &value)
{
    return number(value);
}

bool Decoder::count(std::uint64_t &value)
{
    return number(value);
}

} // namespace kiv::front::ShimCopy
