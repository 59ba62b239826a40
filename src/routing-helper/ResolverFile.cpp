#include "routing-helper/ResolverFile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "routing-helper/Descriptor.h"
#include "routing-helper/HelperError.h"

namespace kiv::routing {

namespace {

constexpr std::size_t readLimit = 4096;

[[noreturn]] void fail(const char *message)
{
    throw HelperError(message, errno);
}

/// Opens (and first makes, when missing) a folder that only `owner` may change; a private
/// folder (0700) must moreover give group and others no access at all.
Descriptor openDirectory(const std::string &path, uid_t owner, mode_t permissions)
{
    const bool made = ::mkdir(path.c_str(), permissions) == 0;
    if (!made && errno != EEXIST) {
        fail("Could not create the resolver directory.");
    }
    Descriptor directory(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!directory) {
        fail("The resolver directory is unavailable.");
    }
    // The system resolver reads the folder as its own unprivileged user, whatever our umask.
    if (made) {
        ::fchmod(directory.get(), permissions);
    }
    struct stat status = {};
    const mode_t forbidden = permissions == 0700 ? 0077 : 0022;
    if (::fstat(directory.get(), &status) != 0 || status.st_uid != owner ||
        (status.st_mode & forbidden) != 0) {
        fail("The resolver directory is not owned and protected by the expected user.");
    }
    return directory;
}

/// The file's bytes, or nothing when it is missing or not a small regular file that only
/// `owner` could have written.
std::optional<std::string> readFile(int directory, std::string_view name, uid_t owner)
{
    const Descriptor file(
        ::openat(directory, std::string(name).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file) {
        return std::nullopt;
    }
    struct stat status = {};
    if (::fstat(file.get(), &status) != 0 || status.st_uid != owner || !S_ISREG(status.st_mode) ||
        (status.st_mode & 0022) != 0 || status.st_size > static_cast<off_t>(readLimit)) {
        return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    std::string bytes(size + 1, '\0');
    if (::read(file.get(), bytes.data(), size + 1) != static_cast<ssize_t>(size)) {
        return std::nullopt;
    }
    bytes.resize(size);
    return bytes;
}

/// Creates a new file (never opens an existing name) holding exactly `data`.
void createFile(int directory, const std::string &name, std::string_view data, mode_t permissions)
{
    const Descriptor file(
        ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions));
    if (!file) {
        fail("An existing resolver or backup was left untouched.");
    }
    if (::write(file.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
        ::fchmod(file.get(), permissions) != 0 || ::fsync(file.get()) != 0) {
        const int error = errno;
        ::unlinkat(directory, name.c_str(), 0);
        errno = error;
        fail("Could not save the resolver.");
    }
}

std::string randomUuid()
{
    std::uint8_t bytes[16] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        fail("Could not save the resolver.");
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

/// Replaces the resolver file by one rename, so that it never holds partial text.
void replaceFile(int directory, std::string_view data)
{
    const std::string temporary = ".kiv-resolver-" + randomUuid();
    createFile(directory, temporary, data, 0644);
    const bool replaced = ::renameat(directory, temporary.c_str(), directory,
                                     std::string(ResolverFile::fileName).c_str()) == 0 &&
                          ::fsync(directory) == 0;
    const int error = errno;
    ::unlinkat(directory, temporary.c_str(), 0);
    if (!replaced) {
        errno = error;
        fail("Could not replace the resolver atomically.");
    }
}

/// Makes `name` hold exactly `data`, never replacing what the name already holds: the text is
/// written under a temporary name first, so a reader (the system's resolver, a later restore)
/// finds the name either missing or whole.
void publishNewFile(int directory, const std::string &name, std::string_view data, mode_t permissions)
{
    const std::string temporary = ".kiv-new-" + randomUuid();
    createFile(directory, temporary, data, permissions);
    bool published =
        ::renameat2(directory, temporary.c_str(), directory, name.c_str(), RENAME_NOREPLACE) == 0;
    if (!published && errno == EINVAL) {
        // A file system without the exclusive rename still refuses to link over an existing name.
        published = ::linkat(directory, temporary.c_str(), directory, name.c_str(), 0) == 0;
    }
    const int error = errno;
    ::unlinkat(directory, temporary.c_str(), 0);
    if (!published) {
        errno = error;
        fail(error == EEXIST ? "An existing resolver or backup was left untouched."
                             : "Could not save the resolver.");
    }
    if (::fsync(directory) != 0) {
        fail("Could not save the resolver.");
    }
}

bool entryExists(int directory, std::string_view name)
{
    struct stat status = {};
    return ::fstatat(directory, std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool pathExists(const std::string &path)
{
    struct stat status = {};
    return ::lstat(path.c_str(), &status) == 0;
}

/// Takes over a plain localhost resolver: backup first, then a replacement only while the file
/// still holds the bytes that were backed up.
void takeOver(const ResolverPlace &place, int directory, const std::string &existing)
{
    const Descriptor backup = openDirectory(*place.backupDirectory, place.owner, 0700);
    const std::string backupName(ResolverFile::backupName);
    publishNewFile(backup.get(), backupName, existing, 0600);
    try {
        if (readFile(directory, ResolverFile::fileName, place.owner) != existing) {
            fail("The existing resolver changed during setup; it was left untouched.");
        }
        replaceFile(directory, ResolverFile::contents);
    } catch (const HelperError &) {
        // The backup is only needed when the resolver no longer holds what it saved.
        if (readFile(directory, ResolverFile::fileName, place.owner) == existing) {
            ::unlinkat(backup.get(), backupName.c_str(), 0);
        }
        throw;
    }
}

void installFile(const ResolverPlace &place, bool replacingRecognizedResolver)
{
    const Descriptor directory = openDirectory(place.directory, place.owner, 0755);
    const std::optional<std::string> existing =
        readFile(directory.get(), ResolverFile::fileName, place.owner);
    if (existing) {
        if (*existing == ResolverFile::contents) {
            return;
        }
        if (!replacingRecognizedResolver || !ResolverFile::recognizesLocalhostResolver(*existing) ||
            !place.backupDirectory) {
            fail("A foreign .test resolver already exists; it was left untouched.");
        }
        takeOver(place, directory.get(), *existing);
        return;
    }
    if (place.backupDirectory && pathExists(*place.backupDirectory)) {
        const Descriptor backup = openDirectory(*place.backupDirectory, place.owner, 0700);
        if (entryExists(backup.get(), ResolverFile::backupName)) {
            fail("A previous resolver backup exists. It was retained for recovery; no resolver was changed.");
        }
    }
    // An unacceptable file under the name makes this fail and stays as it is.
    publishNewFile(directory.get(), std::string(ResolverFile::fileName), ResolverFile::contents, 0644);
}

void removeFile(const ResolverPlace &place)
{
    const Descriptor directory = openDirectory(place.directory, place.owner, 0755);
    if (readFile(directory.get(), ResolverFile::fileName, place.owner) != ResolverFile::contents) {
        return; // not the helper's file
    }
    if (place.backupDirectory && pathExists(*place.backupDirectory)) {
        const Descriptor backup = openDirectory(*place.backupDirectory, place.owner, 0700);
        if (entryExists(backup.get(), ResolverFile::backupName)) {
            const std::optional<std::string> saved =
                readFile(backup.get(), ResolverFile::backupName, place.owner);
            if (!saved || !ResolverFile::recognizesLocalhostResolver(*saved)) {
                fail(
                    "The saved resolver is not a protected, recognized backup. Both files were left intact.");
            }
            replaceFile(directory.get(), *saved);
            if (::unlinkat(backup.get(), std::string(ResolverFile::backupName).c_str(), 0) != 0) {
                fail("The resolver was restored; the protected backup could not be removed.");
            }
            return;
        }
    }
    if (::unlinkat(directory.get(), std::string(ResolverFile::fileName).c_str(), 0) != 0) {
        if (errno != ENOENT) {
            fail("Could not remove KIV’s resolver.");
        }
    }
}

bool isValidUtf8(std::string_view bytes)
{
    std::size_t index = 0;
    while (index < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[index]);
        std::size_t length = 0;
        std::uint32_t point = 0;
        if (lead < 0x80) {
            ++index;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            point = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            point = lead & 0x07;
        } else {
            return false;
        }
        if (index + length > bytes.size()) {
            return false;
        }
        for (std::size_t next = 1; next < length; ++next) {
            const auto continuation = static_cast<unsigned char>(bytes[index + next]);
            if ((continuation & 0xC0) != 0x80) {
                return false;
            }
            point = (point << 6) | (continuation & 0x3F);
        }
        const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
        if (overlong || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return false;
        }
        index += length;
    }
    return true;
}

/// The code point that starts at `index` of valid UTF-8, and its length in bytes.
std::uint32_t codePointAt(std::string_view text, std::size_t index, std::size_t &length)
{
    const auto lead = static_cast<unsigned char>(text[index]);
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    std::uint32_t point = lead & (0x7F >> length);
    for (std::size_t next = 1; next < length; ++next) {
        point = (point << 6) | (static_cast<unsigned char>(text[index + next]) & 0x3F);
    }
    return point;
}

/// Line feed, vertical tab, form feed, carriage return, U+0085, U+2028 and U+2029.
bool isLineBreak(std::uint32_t point)
{
    return (point >= 0x0A && point <= 0x0D) || point == 0x85 || point == 0x2028 || point == 0x2029;
}

/// Unicode's White_Space property (the line breaks above included).
bool isWhiteSpace(std::uint32_t point)
{
    return point == 0x09 || point == 0x20 || point == 0xA0 || point == 0x1680 ||
           (point >= 0x2000 && point <= 0x200A) || point == 0x202F || point == 0x205F || point == 0x3000 ||
           isLineBreak(point);
}

/// The words of each line that has any, comments after "#" dropped; `text` is valid UTF-8.
std::vector<std::vector<std::string_view>> wordedLines(std::string_view text)
{
    std::vector<std::vector<std::string_view>> lines;
    std::vector<std::string_view> words;
    std::size_t wordStart = 0;
    bool inWord = false;
    bool inComment = false;
    auto endWord = [&](std::size_t end) {
        if (inWord) {
            words.push_back(text.substr(wordStart, end - wordStart));
        }
        inWord = false;
    };
    for (std::size_t index = 0, length = 0; index <= text.size(); index += length) {
        const std::uint32_t point = index < text.size() ? codePointAt(text, index, length) : 0x0A;
        length = index < text.size() ? length : 1;
        if (isLineBreak(point)) {
            endWord(index);
            if (!words.empty()) {
                lines.push_back(std::move(words));
            }
            words.clear();
            inComment = false;
        } else if (inComment) {
            continue;
        } else if (point == '#') {
            endWord(index);
            inComment = true;
        } else if (isWhiteSpace(point)) {
            endWord(index);
        } else if (!inWord) {
            inWord = true;
            wordStart = index;
        }
    }
    return lines;
}

} // namespace

void ResolverFile::install(const ResolverPlace &place, bool replacingRecognizedResolver)
{
    installFile(place, replacingRecognizedResolver);
}

void ResolverFile::remove(const ResolverPlace &place)
{
    removeFile(place);
}

bool ResolverFile::recognizesLocalhostResolver(std::string_view bytes)
{
    if (bytes.size() > readLimit || !isValidUtf8(bytes)) {
        return false;
    }
    const auto lines = wordedLines(bytes);
    return lines.size() == 1 && lines.front() == std::vector<std::string_view>{"nameserver", "127.0.0.1"};
}

} // namespace kiv::routing
