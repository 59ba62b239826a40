#include "routing-helper/ResolverFile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "routing-helper/Descriptor.h"
#include "routing-helper/HelperError.h"
#include "routing-helper/ResolverReload.h"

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
    struct stat status
    {};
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
    struct stat status
    {};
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

bool entryExists(int directory, std::string_view name)
{
    struct stat status
    {};
    return ::fstatat(directory, std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool pathExists(const std::string &path)
{
    struct stat status
    {};
    return ::lstat(path.c_str(), &status) == 0;
}

/// Takes over a plain localhost resolver: backup first, then a replacement only while the file
/// still holds the bytes that were backed up.
void takeOver(const ResolverPlace &place, int directory, const std::string &existing)
{
    const Descriptor backup = openDirectory(*place.backupDirectory, place.owner, 0700);
    const std::string backupName(ResolverFile::backupName);
    createFile(backup.get(), backupName, existing, 0600);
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

/// Returns whether the resolver folder changed.
bool installFile(const ResolverPlace &place, bool replacingRecognizedResolver)
{
    const Descriptor directory = openDirectory(place.directory, place.owner, 0755);
    const std::optional<std::string> existing =
        readFile(directory.get(), ResolverFile::fileName, place.owner);
    if (existing) {
        if (*existing == ResolverFile::contents) {
            return false;
        }
        if (!replacingRecognizedResolver || !ResolverFile::recognizesLocalhostResolver(*existing) ||
            !place.backupDirectory) {
            fail("A foreign .test resolver already exists; it was left untouched.");
        }
        takeOver(place, directory.get(), *existing);
        return true;
    }
    if (place.backupDirectory && pathExists(*place.backupDirectory)) {
        const Descriptor backup = openDirectory(*place.backupDirectory, place.owner, 0700);
        if (entryExists(backup.get(), ResolverFile::backupName)) {
            fail("A previous resolver backup exists. It was retained for recovery; no resolver was changed.");
        }
    }
    // An unacceptable file under the name makes this fail and stays as it is.
    createFile(directory.get(), std::string(ResolverFile::fileName), ResolverFile::contents, 0644);
    return true;
}

/// Sets `changed` as soon as the resolver folder changed, also when a later step fails.
void removeFile(const ResolverPlace &place, bool &changed)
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
            changed = true;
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
        return;
    }
    changed = true;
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

/// Length of the line break at `index` (line feed, vertical tab, form feed, carriage return,
/// U+0085, U+2028, U+2029), or 0.
std::size_t lineBreakAt(std::string_view text, std::size_t index)
{
    switch (text[index]) {
    case '\n':
    case '\v':
    case '\f':
    case '\r':
        return 1;
    default:
        break;
    }
    const std::string_view rest = text.substr(index);
    if (rest.starts_with("\xC2\x85")) {
        return 2;
    }
    if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
        return 3;
    }
    return 0;
}

/// The words of each line that has any, comments after "#" dropped.
std::vector<std::vector<std::string_view>> wordedLines(std::string_view text)
{
    std::vector<std::vector<std::string_view>> lines;
    std::size_t start = 0;
    auto addLine = [&](std::string_view line) {
        line = line.substr(0, line.find('#'));
        std::vector<std::string_view> words;
        std::size_t position = 0;
        while (position < line.size()) {
            const std::size_t wordStart = line.find_first_not_of(" \t", position);
            if (wordStart == std::string_view::npos) {
                break;
            }
            const std::size_t wordEnd = std::min(line.find_first_of(" \t", wordStart), line.size());
            words.push_back(line.substr(wordStart, wordEnd - wordStart));
            position = wordEnd;
        }
        if (!words.empty()) {
            lines.push_back(std::move(words));
        }
    };
    for (std::size_t index = 0; index < text.size();) {
        const std::size_t breakLength = lineBreakAt(text, index);
        if (breakLength == 0) {
            ++index;
            continue;
        }
        addLine(text.substr(start, index - start));
        index += breakLength;
        start = index;
    }
    addLine(text.substr(start));
    return lines;
}

} // namespace

void ResolverFile::install(const ResolverPlace &place, bool replacingRecognizedResolver)
{
    if (installFile(place, replacingRecognizedResolver)) {
        reloadResolver(place.reloadCommand);
    }
}

void ResolverFile::remove(const ResolverPlace &place)
{
    bool changed = false;
    try {
        removeFile(place, changed);
    } catch (const HelperError &) {
        if (changed) {
            reloadResolver(place.reloadCommand);
        }
        throw;
    }
    if (changed) {
        reloadResolver(place.reloadCommand);
    }
}

bool ResolverFile::recognizesLocalhostResolver(std::string_view bytes)
{
    if (bytes.size() > readLimit || !isValidUtf8(bytes)) {
        return false;
    }
    const auto lines = wordedLines(bytes);
    if (lines.size() != 3 || lines[0] != std::vector<std::string_view>{"[Resolve]"}) {
        return false;
    }
    bool localServer = false;
    bool testDomain = false;
    for (std::size_t index = 1; index < lines.size(); ++index) {
        if (lines[index].size() != 1) {
            return false;
        }
        const std::string_view setting = lines[index].front();
        if (setting == "DNS=127.0.0.1" || setting == "DNS=127.0.0.1:53") {
            localServer = true;
        } else if (setting == "Domains=~test") {
            testDomain = true;
        }
    }
    return localServer && testDomain;
}

} // namespace kiv::routing
