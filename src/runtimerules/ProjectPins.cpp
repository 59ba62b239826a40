#include "runtimerules/ProjectPins.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "runtimerules/BoundedFileReader.h"
#include "runtimerules/FrontError.h"
#include "runtimerules/FrontPath.h"
#include "runtimerules/JsonReader.h"
#include "runtimerules/SharedFileLimits.h"

namespace kiv::front {

namespace {

constexpr std::size_t pinFileLimit = 4096;
constexpr int mostFoldersExamined = 256;

std::vector<std::string> pinFileNames(Family family)
{
    switch (family) {
    case Family::php:
        return {".php-version"};
    case Family::node:
        return {".nvmrc", ".node-version"};
    case Family::bun:
        return {".bun-version"};
    }
    return {};
}

bool isBlank(char character)
{
    return character == ' ' || character == '\t' || character == '\n' || character == '\r' ||
           character == '\v' || character == '\f';
}

std::string trimmed(std::string_view text, bool (*isTrimmed)(char))
{
    std::size_t start = 0;
    std::size_t end = text.size();
    while (start < end && isTrimmed(text[start])) {
        ++start;
    }
    while (end > start && isTrimmed(text[end - 1])) {
        --end;
    }
    return std::string(text.substr(start, end - start));
}

bool isSpaceOrTab(char character)
{
    return character == ' ' || character == '\t';
}

bool isValidUtf8(std::string_view text)
{
    std::size_t index = 0;
    while (index < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[index]);
        std::size_t length = 0;
        unsigned codePoint = 0;
        if (lead < 0x80) {
            ++index;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            codePoint = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            codePoint = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            codePoint = lead & 0x07;
        } else {
            return false;
        }
        if (index + length > text.size()) {
            return false;
        }
        for (std::size_t offset = 1; offset < length; ++offset) {
            const unsigned char next = static_cast<unsigned char>(text[index + offset]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        const unsigned smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (codePoint < smallest[length] || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        index += length;
    }
    return true;
}

/// The lines of a pin file, split at every kind of line break (LF, VT, FF, CR, NEL, LS, PS).
std::vector<std::string_view> lines(std::string_view text)
{
    std::vector<std::string_view> result;
    std::size_t start = 0;
    std::size_t index = 0;
    while (index < text.size()) {
        std::size_t breakLength = 0;
        const unsigned char character = static_cast<unsigned char>(text[index]);
        if (character >= '\n' && character <= '\r') {
            breakLength = 1;
        } else if (text.substr(index, 2) == "\xC2\x85") {
            breakLength = 2;
        } else if (text.substr(index, 3) == "\xE2\x80\xA8" || text.substr(index, 3) == "\xE2\x80\xA9") {
            breakLength = 3;
        }
        if (breakLength == 0) {
            ++index;
            continue;
        }
        result.push_back(text.substr(start, index - start));
        index += breakLength;
        start = index;
    }
    result.push_back(text.substr(start));
    return result;
}

Pin pinFromFile(const std::string &path)
{
    const std::string bytes = BoundedFileReader::readAll(path, pinFileLimit);
    if (!isValidUtf8(bytes)) {
        throw FrontError(path + " must contain a UTF-8 version number.");
    }
    std::vector<std::string> values;
    for (std::string_view line : lines(bytes)) {
        const std::string value = trimmed(line.substr(0, line.find('#')), isSpaceOrTab);
        if (!value.empty()) {
            values.push_back(value);
        }
    }
    if (values.size() != 1) {
        throw FrontError(path + " must contain one version. Comments and blank lines are allowed.");
    }
    return Pin{values.front(), path};
}

/// The folder's manifest, KIV's own before the sibling's; nothing when it has neither. Each
/// shim looks in every folder up to the root, so each name is looked up once.
std::optional<std::string> manifestFile(const std::string &folder)
{
    for (const char *name : {"kiv.json", "marlo.json"}) {
        std::string path = FrontPath::join(folder, name);
        if (FrontPath::entryExists(path)) {
            return path;
        }
    }
    return std::nullopt;
}

/// The manifest's value for the family's key; nothing when the key is missing or null.
std::optional<std::string> manifestValue(const std::string &path, Family family)
{
    const std::string wantedKey = family == Family::php ? "phpVersion" : "nodeVersion";
    try {
        const std::string bytes = BoundedFileReader::readAll(path, SharedFileLimits::projectManifest);
        JsonReader reader(bytes);
        std::optional<long long> schemaVersion;
        std::optional<std::string> value;
        reader.beginObject();
        while (const std::string *key = reader.nextKey()) {
            if (*key == "schemaVersion") {
                // One that does not fit in 64 bits is outside the supported ones as well.
                schemaVersion = reader.readInteger().value_or(0);
            } else if (*key == "phpVersion" || *key == "nodeVersion") {
                if (reader.peek() == JsonReader::Kind::null) {
                    reader.readNull();
                    if (*key == wantedKey) {
                        value.reset();
                    }
                } else if (reader.peek() != JsonReader::Kind::string) {
                    throw FrontError("The value of \"" + *key + "\" must be a string.");
                } else if (*key == wantedKey) {
                    value = reader.readString();
                } else {
                    reader.skipValue();
                }
            } else {
                reader.skipValue();
            }
        }
        reader.finish();
        if (!schemaVersion) {
            throw FrontError("The key \"schemaVersion\" is missing.");
        }
        if (*schemaVersion < 1 || *schemaVersion > 3) {
            throw FrontError("Unsupported kiv.json schema version.");
        }
        return value;
    } catch (const FrontError &error) {
        throw FrontError("Could not read runtime pins from " + path + ": " + error.what());
    }
}

bool isAsciiDigit(char character)
{
    return character >= '0' && character <= '9';
}

/// One to three dot-separated numbers, optionally "-" or "+" and a run of letters, digits and dots.
bool isSupportedVersionText(std::string_view text)
{
    std::size_t index = 0;
    for (int number = 0; number < 3; ++number) {
        if (number > 0) {
            if (index >= text.size() || text[index] != '.' || index + 1 >= text.size() ||
                !isAsciiDigit(text[index + 1])) {
                break;
            }
            ++index;
        }
        const std::size_t start = index;
        while (index < text.size() && isAsciiDigit(text[index])) {
            ++index;
        }
        if (index == start) {
            return false;
        }
    }
    if (index == text.size()) {
        return true;
    }
    if (text[index] != '-' && text[index] != '+') {
        return false;
    }
    ++index;
    if (index == text.size()) {
        return false;
    }
    for (; index < text.size(); ++index) {
        const char character = text[index];
        if (!isAsciiDigit(character) && character != '.' && !(character >= 'a' && character <= 'z') &&
            !(character >= 'A' && character <= 'Z')) {
            return false;
        }
    }
    return true;
}

std::string lowerCased(std::string text)
{
    for (char &character : text) {
        if (character >= 'A' && character <= 'Z') {
            character = static_cast<char>(character - 'A' + 'a');
        }
    }
    return text;
}

bool isPHPStagedPrerelease(std::string_view text)
{
    const std::optional<PHPVersion> parsed = PHPVersion::parse(text);
    return parsed && parsed->isPrerelease();
}

/// Whether `first` comes before `second` in the family's preference order.
bool isPreferred(Family family, const Installation &first, const Installation &second)
{
    const auto order = compareVersions(family, first.version, second.version);
    if (order != 0) {
        return order > 0;
    }
    const bool firstManaged = first.source == managedSource;
    const bool secondManaged = second.source == managedSource;
    if (firstManaged != secondManaged) {
        return firstManaged;
    }
    if (first.source != second.source) {
        return first.source < second.source;
    }
    return first.executablePath < second.executablePath;
}

} // namespace

namespace ProjectPins {

std::optional<Pin> explicitPin(const std::optional<std::string> &value)
{
    if (value && !trimmed(*value, isBlank).empty()) {
        return Pin{*value, std::nullopt};
    }
    return std::nullopt;
}

std::optional<Pin> find(Family family, const std::string &directory,
                        const std::optional<std::string> &explicitValue, bool includeManifest)
{
    if (std::optional<Pin> pin = explicitPin(explicitValue)) {
        return pin;
    }
    return findInResolved(family, FrontPath::resolved(directory), explicitValue, includeManifest);
}

std::optional<Pin> findInResolved(Family family, std::string folder,
                                  const std::optional<std::string> &explicitValue, bool includeManifest)
{
    if (std::optional<Pin> pin = explicitPin(explicitValue)) {
        return pin;
    }
    const bool consultManifest = includeManifest && family != Family::bun;
    for (int step = 0;;) {
        if (consultManifest) {
            if (const std::optional<std::string> manifest = manifestFile(folder)) {
                if (std::optional<std::string> value = manifestValue(*manifest, family)) {
                    return Pin{std::move(*value), *manifest};
                }
            }
        }
        for (const std::string &name : pinFileNames(family)) {
            const std::string path = FrontPath::join(folder, name);
            if (FrontPath::entryExists(path)) {
                return pinFromFile(path);
            }
        }
        if (folder == "/") {
            return std::nullopt;
        }
        const std::string parent = FrontPath::parent(folder);
        if (parent == folder) {
            return std::nullopt;
        }
        folder = parent;
        if (++step == mostFoldersExamined) {
            throw FrontError("The project path is too deeply nested to resolve its runtime pin.");
        }
    }
}

std::vector<Installation> ordered(const std::vector<Installation> &installations, Family family)
{
    std::vector<Installation> result;
    std::copy_if(installations.begin(), installations.end(), std::back_inserter(result),
                 [family](const Installation &installation) { return installation.family == family; });
    std::stable_sort(result.begin(), result.end(),
                     [family](const Installation &first, const Installation &second) {
                         return isPreferred(family, first, second);
                     });
    return result;
}

std::optional<Installation> resolve(const std::vector<Installation> &installations, Family family,
                                    const std::optional<Pin> &pin, const NodeAliases &nodeAliases)
{
    InstallationChoice choice(family, pin);
    for (const Installation &installation : installations) {
        choice.offer(installation);
    }
    return choice.result(nodeAliases);
}

} // namespace ProjectPins

InstallationChoice::InstallationChoice(Family family, std::optional<Pin> pin)
    : m_family(family)
    , m_pin(std::move(pin))
{
    if (!m_pin) {
        return;
    }
    m_wanted = trimmed(m_pin->version, isBlank);
    if (!m_wanted.empty() && m_wanted[0] == 'v') {
        m_wanted.erase(0, 1);
    }
    const std::string lowered = lowerCased(m_wanted);
    m_rule = Rule::match;
    if ((family == Family::node && (lowered == "node" || lowered == "stable")) ||
        (family == Family::bun && lowered == "stable")) {
        m_rule = Rule::latest;
        return;
    }
    if (family == Family::node && lowered.rfind("lts/", 0) == 0) {
        m_rule = Rule::alias;
        m_wanted = lowered;
        return;
    }
    if (family == Family::php && isPHPStagedPrerelease(m_wanted)) {
        m_allowPrereleases = true;
        return;
    }
    m_supported = isSupportedVersionText(m_wanted);
}

void InstallationChoice::keepBetter(std::optional<Installation> &best, const Installation &candidate) const
{
    // Only a strictly better one replaces the best: equal ones keep their stored order.
    if (!best || isPreferred(m_family, candidate, *best)) {
        best = candidate;
    }
}

bool InstallationChoice::matches(const std::string &version, const std::string &wanted) const
{
    const bool prefix = version == wanted ||
                        (version.size() > wanted.size() && version.compare(0, wanted.size(), wanted) == 0 &&
                         version[wanted.size()] == '.');
    return prefix && (m_family != Family::php || m_allowPrereleases || !isPHPStagedPrerelease(version));
}

void InstallationChoice::offer(const Installation &installation)
{
    if (installation.family != m_family) {
        return;
    }
    switch (m_rule) {
    case Rule::none:
        if (installation.isDefault) {
            keepBetter(m_best, installation);
        }
        if (!isPrereleaseVersion(m_family, installation.version)) {
            keepBetter(m_bestStable, installation);
        }
        return;
    case Rule::latest:
        if (installation.version.find('-') == std::string::npos) {
            keepBetter(m_best, installation);
        }
        return;
    case Rule::match:
        if (m_supported && matches(installation.version, m_wanted)) {
            keepBetter(m_best, installation);
        }
        return;
    case Rule::alias:
        m_aliasCandidates.push_back(installation);
        return;
    }
}

std::string InstallationChoice::location() const
{
    return m_pin && m_pin->source ? " in " + *m_pin->source : " in KIV";
}

std::optional<Installation> InstallationChoice::result(const NodeAliases &nodeAliases) const
{
    const std::string name = displayName(m_family);
    switch (m_rule) {
    case Rule::none:
        return m_best ? m_best : m_bestStable;
    case Rule::latest:
        if (!m_best) {
            throw FrontError("No " + name + " runtime is installed for '" + m_pin->version + "'" +
                             location() + ". Install " + name + " in Runtimes.");
        }
        return m_best;
    case Rule::alias: {
        const auto alias = nodeAliases.find(m_wanted);
        if (alias == nodeAliases.end()) {
            throw FrontError(
                "The Node.js alias '" + m_pin->version + "'" + location() +
                " has no cached upstream release information. Check for Updates in Node.js, or use a "
                "numeric version.");
        }
        // The alias's version is matched as it is: it never names another alias, so a map
        // whose alias leads to itself ends in the format check, not in endless lookups.
        InstallationChoice resolved(m_family, m_pin); // messages name the pin as written
        resolved.m_rule = Rule::match;
        resolved.m_wanted = alias->second;
        resolved.m_supported = isSupportedVersionText(alias->second);
        for (const Installation &installation : m_aliasCandidates) {
            resolved.offer(installation);
        }
        return resolved.result(nodeAliases);
    }
    case Rule::match:
        break;
    }
    if (!m_supported) {
        throw FrontError("Unsupported " + name + " version '" + m_pin->version + "'" + location() +
                         ". Use an exact, major or minor version" +
                         (m_family == Family::node ? ", node, stable or lts/<name>" : "") + ".");
    }
    if (!m_best) {
        throw FrontError(
            name + " " + m_pin->version + " is pinned" + location() +
            ", but no matching version is installed. Install it in Runtimes or change the pin. KIV did "
            "not fall back to a different version.");
    }
    return m_best;
}

} // namespace kiv::front
