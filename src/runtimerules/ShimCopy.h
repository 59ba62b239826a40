#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::front {

/// Compact copies of what the shims need from one exact version of a file the app writes (the
/// runtime inventory, the site registry), kept in `<root>/cache/<name>` by the front program
/// itself. Those files can be large enough that reading and checking them costs more than the
/// program a shim starts; a copy is made after its file was read in full and accepted, and is
/// used only while the file is the very same one (device, inode, size, modification and change
/// times), so it never tells anything the file would not. Every fault of a copy (missing,
/// damaged, foreign, stale) only means reading the file again.
namespace ShimCopy {

/// The wall clock's whole seconds since the epoch, as the settling of a copy reads them; nothing
/// when the clock cannot be read.
using Clock = std::function<std::optional<std::uint64_t>()>;

/// The system's real-time clock.
std::optional<std::uint64_t> wallClock();

/// What identifies one version of a file.
struct Key
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::uint64_t modifiedSeconds = 0;
    std::uint64_t modifiedNanoseconds = 0;
    std::uint64_t changedSeconds = 0;
    std::uint64_t changedNanoseconds = 0;

    static Key of(const struct stat &file);

    friend bool operator==(const Key &, const Key &) = default;
};

/// A copy mapped into memory, and where its records are in it.
class Loaded
{
public:
    Loaded(const void *mapping, std::size_t size, std::string_view records);
    ~Loaded();
    Loaded(Loaded &&other) noexcept;
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;
    Loaded &operator=(Loaded &&) = delete;

    std::string_view records() const { return m_records; }

private:
    const void *m_mapping = nullptr;
    std::size_t m_size = 0;
    std::string_view m_records;
};

/// The records of `<root>/cache/<name>` when it is a copy of this account that only this account
/// may change, in `format` (a first line naming the kind of copy and its version), made for
/// exactly `key`; nothing otherwise.
std::optional<Loaded> load(const std::string &root, std::string_view name, std::string_view format,
                           const Key &key);

/// Replaces `<root>/cache/<name>` in one rename, making the folder private when it is missing.
/// Never fails: a copy that cannot be written is left out, and so is the copy of a file changed
/// in the two seconds before `clock`'s time (a change in the same tick of the file system's clock
/// could leave its times as they were).
void save(const std::string &root, std::string_view name, std::string_view format, const Key &key,
          std::string_view records, const Clock &clock = wallClock) noexcept;

/// Writes records: texts with their length, single bytes and counts.
class Encoder
{
public:
    void text(std::string_view value);
    void optionalText(const std::optional<std::string> &value);
    void byte(unsigned char value);
    void count(std::uint64_t value);
    void append(const Encoder &records) { m_bytes += records.m_bytes; }

    void clear() { m_bytes.clear(); }
    const std::string &bytes() const { return m_bytes; }

private:
    std::string m_bytes;
};

/// Reads what an Encoder wrote, in the same order; every read past the end fails. Views point
/// into the decoded bytes.
class Decoder
{
public:
    explicit Decoder(std::string_view bytes)
        : m_bytes(bytes)
    {}

    bool text(std::string_view &value);
    bool optionalText(std::optional<std::string_view> &value);
    bool byte(unsigned char &value);
    bool count(std::uint64_t &value);
    /// The next `length` bytes as they are.
    bool bytes(std::uint64_t length, std::string_view &value);
    bool atEnd() const { return m_bytes.empty(); }
    std::size_t remaining() const { return m_bytes.size(); }

private:
    template <typename Number> bool number(Number &value);

    std::string_view m_bytes;
};

} // namespace ShimCopy
} // namespace kiv::front
