#include "runtimerules/ShimInventory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtimerules/BoundedFileReader.h"
#include "runtimerules/FrontError.h"
#include "runtimerules/FrontPath.h"
#include "runtimerules/JsonReader.h"
#include "runtimerules/Sha256Hex.h"
#include "runtimerules/SharedFileLimits.h"
#include "runtimerules/ShimCopy.h"

namespace kiv::front {

using namespace std::string_view_literals;

namespace {

/// Replaces `text` with the string value that follows.
void readRequiredString(JsonReader &reader, const std::string &key, std::string &text)
{
    if (reader.peek() != JsonReader::Kind::string) {
        throw FrontError("The value of \"" + key + "\" must be a string.");
    }
    reader.readString(text);
}

std::string requiredString(JsonReader &reader, const std::string &key)
{
    std::string text;
    readRequiredString(reader, key, text);
    return text;
}

/// A string or null (absent); anything else is a fault.
std::optional<std::string> optionalString(JsonReader &reader, const std::string &key)
{
    if (reader.peek() == JsonReader::Kind::null) {
        reader.readNull();
        return std::nullopt;
    }
    return requiredString(reader, key);
}

/// Reads the next installation into `installation`, whose text buffers serve every installation
/// of a large inventory in turn.
void readInstallation(JsonReader &reader, Installation &installation, std::string &family)
{
    bool hasFamily = false;
    bool hasVersion = false;
    bool hasExecutablePath = false;
    bool hasSource = false;
    installation.isDefault = false;
    reader.beginObject();
    while (const std::string *key = reader.nextKey()) {
        if (*key == "family"sv) {
            readRequiredString(reader, *key, family);
            hasFamily = true;
        } else if (*key == "version"sv) {
            readRequiredString(reader, *key, installation.version);
            hasVersion = true;
        } else if (*key == "executablePath"sv) {
            readRequiredString(reader, *key, installation.executablePath);
            hasExecutablePath = true;
        } else if (*key == "source"sv) {
            readRequiredString(reader, *key, installation.source);
            hasSource = true;
        } else if (*key == "isDefault"sv) {
            if (reader.peek() == JsonReader::Kind::null) {
                reader.readNull();
                installation.isDefault = false;
            } else {
                installation.isDefault = reader.readBoolean();
            }
        } else {
            reader.skipValue();
        }
    }
    if (!hasFamily || !hasVersion || !hasExecutablePath || !hasSource) {
        throw FrontError(
            "An installation lacks one of \"family\", \"version\", \"executablePath\" and \"source\".");
    }
    const std::optional<Family> parsed = familyFromRawValue(family);
    if (!parsed) {
        throw FrontError("\u201c" + family + "\u201d is not a runtime family.");
    }
    installation.family = *parsed;
    // Runtimes the sibling product installed are KIV's own.
    if (installation.source == "Marlo") {
        installation.source = std::string(managedSource);
    }
}

constexpr std::string_view inventoryCopyFormat = "KIV runtime inventory 2\n";
constexpr std::string_view siteCopyFormat = "KIV site pins 3\n";
constexpr std::size_t familyCount = 3;

void encodeInstallation(ShimCopy::Encoder &copy, const Installation &installation)
{
    copy.byte(static_cast<unsigned char>(installation.family));
    copy.text(installation.version);
    copy.text(installation.executablePath);
    copy.text(installation.source);
    copy.byte(installation.isDefault ? 1 : 0);
}

/// The installations of one family as the copy keeps them: in their stored order, beside what a
/// choice without a pin picks of them, so a shim that needs only that never reads the others.
struct FamilySection
{
    ShimCopy::Encoder installations;
    std::uint64_t count = 0;
    std::optional<InstallationChoice> unpinned;
};

/// Reads the whole inventory into `copy`: the composer path, the aliases, then each family's
/// section. Of a key written twice the last one counts, as in the app's reader.
void readInventory(BoundedFileReader &file, ShimCopy::Encoder &copy)
{
    JsonReader reader(file);
    ShimInventory inventory;
    std::array<FamilySection, familyCount> sections;
    const auto clearSections = [&sections] {
        for (std::size_t family = 0; family < familyCount; ++family) {
            sections[family].installations.clear();
            sections[family].count = 0;
            sections[family].unpinned.emplace(static_cast<Family>(family), std::nullopt);
        }
    };
    clearSections();
    bool hasInstallations = false;
    bool hasAliases = false;
    reader.beginObject();
    while (const std::string *key = reader.nextKey()) {
        if (*key == "installations") {
            hasInstallations = true;
            clearSections();
            Installation installation;
            std::string family;
            reader.beginArray();
            while (reader.nextElement()) {
                readInstallation(reader, installation, family);
                FamilySection &section = sections[static_cast<std::size_t>(installation.family)];
                encodeInstallation(section.installations, installation);
                ++section.count;
                section.unpinned->offer(installation);
            }
        } else if (*key == "composerPath") {
            inventory.composerPath = optionalString(reader, *key);
        } else if (*key == "nodeAliases") {
            hasAliases = true;
            inventory.nodeAliases.clear();
            reader.beginObject();
            while (const std::string *alias = reader.nextKey()) {
                inventory.nodeAliases[*alias] = requiredString(reader, *alias);
            }
        } else {
            reader.skipValue();
        }
    }
    reader.finish();
    if (!hasInstallations || !hasAliases) {
        throw FrontError("The inventory lacks \"installations\" or \"nodeAliases\".");
    }
    copy.optionalText(inventory.composerPath);
    copy.count(inventory.nodeAliases.size());
    for (const auto &[alias, version] : inventory.nodeAliases) {
        copy.text(alias);
        copy.text(version);
    }
    for (const FamilySection &section : sections) {
        // Without a pin nothing throws and the aliases are not consulted.
        const std::optional<Installation> unpinned = section.unpinned->result(inventory.nodeAliases);
        copy.byte(unpinned ? 1 : 0);
        if (unpinned) {
            encodeInstallation(copy, *unpinned);
        }
        copy.count(section.count);
        copy.count(section.installations.bytes().size());
        copy.append(section.installations);
    }
}

/// Reads one installation of an inventory copy into `installation`, or only checks it when
/// there is none; false when the copy is damaged there.
bool decodeInstallation(ShimCopy::Decoder &copy, Installation *installation)
{
    unsigned char family = 0;
    unsigned char isDefault = 0;
    std::string_view version;
    std::string_view executablePath;
    std::string_view source;
    if (!copy.byte(family) || family > static_cast<unsigned char>(Family::bun) || !copy.text(version) ||
        !copy.text(executablePath) || !copy.text(source) || !copy.byte(isDefault) || isDefault > 1) {
        return false;
    }
    if (installation != nullptr) {
        installation->family = static_cast<Family>(family);
        installation->version.assign(version);
        installation->executablePath.assign(executablePath);
        installation->source.assign(source);
        installation->isDefault = isDefault == 1;
    }
    return true;
}

/// Whether `count` installations of `family` fill `section` exactly.
bool isSoundSection(std::string_view section, std::uint64_t count, Family family)
{
    ShimCopy::Decoder checking(section);
    Installation installation;
    for (std::uint64_t index = 0; index < count; ++index) {
        if (!decodeInstallation(checking, &installation) || installation.family != family) {
            return false;
        }
    }
    return checking.atEnd();
}

/// Reads an inventory copy, handing on the installations of the `offered` families only once
/// their sections proved sound; the other sections are passed over unread. Nothing when the
/// copy is damaged.
std::optional<ShimInventory> decodeInventory(std::string_view records, const ShimInventory::Offer &offer,
                                             const ShimInventory::Families &offered)
{
    ShimCopy::Decoder copy(records);
    ShimInventory inventory;
    std::optional<std::string_view> composerPath;
    std::uint64_t aliasCount = 0;
    if (!copy.optionalText(composerPath) || !copy.count(aliasCount)) {
        return std::nullopt;
    }
    if (composerPath) {
        inventory.composerPath = std::string(*composerPath);
    }
    for (std::uint64_t index = 0; index < aliasCount; ++index) {
        std::string_view alias;
        std::string_view version;
        if (!copy.text(alias) || !copy.text(version)) {
            return std::nullopt;
        }
        inventory.nodeAliases.emplace(alias, version);
    }
    std::array<std::string_view, familyCount> sections;
    std::array<std::uint64_t, familyCount> counts{};
    for (std::size_t family = 0; family < familyCount; ++family) {
        unsigned char hasUnpinned = 0;
        std::uint64_t size = 0;
        if (!copy.byte(hasUnpinned) || hasUnpinned > 1) {
            return std::nullopt;
        }
        if (hasUnpinned == 1) {
            Installation unpinned;
            if (!decodeInstallation(copy, &unpinned) || unpinned.family != static_cast<Family>(family)) {
                return std::nullopt;
            }
            if (!offered[family]) {
                inventory.unpinnedChoices[family] = std::move(unpinned);
            }
        }
        if (!copy.count(counts[family]) || !copy.count(size) || !copy.bytes(size, sections[family])) {
            return std::nullopt;
        }
        if (offered[family] &&
            !isSoundSection(sections[family], counts[family], static_cast<Family>(family))) {
            return std::nullopt;
        }
    }
    if (!copy.atEnd()) {
        return std::nullopt;
    }
    Installation installation;
    for (std::size_t family = 0; family < familyCount; ++family) {
        if (!offered[family]) {
            continue;
        }
        ShimCopy::Decoder section(sections[family]);
        for (std::uint64_t index = 0; index < counts[family]; ++index) {
            decodeInstallation(section, &installation);
            offer(installation);
        }
    }
    return inventory;
}

ShimInventory loadInventory(const std::string &root, const std::string &path,
                            const ShimInventory::Offer &offer, const ShimInventory::Families &offered,
                            const ShimCopy::Clock &clock)
{
    BoundedFileReader file(path, SharedFileLimits::runtimeInventory);
    const ShimCopy::Key key = ShimCopy::Key::of(file.status());
    if (const std::optional<ShimCopy::Loaded> loaded =
            ShimCopy::load(root, "runtime-inventory", inventoryCopyFormat, key)) {
        if (std::optional<ShimInventory> copied = decodeInventory(loaded->records(), offer, offered)) {
            return std::move(*copied);
        }
    }
    // The installations are offered once the whole file is read, from its copy: an array read
    // early may yet be replaced by a later one of the same key.
    ShimCopy::Encoder copy;
    readInventory(file, copy);
    std::optional<ShimInventory> inventory = decodeInventory(copy.bytes(), offer, offered);
    if (!inventory) {
        throw FrontError("The inventory could not be copied.");
    }
    ShimCopy::save(root, "runtime-inventory", inventoryCopyFormat, key, copy.bytes(), clock);
    return std::move(*inventory);
}

/// The identity of a folder, to compare a site's folder with links resolved without resolving
/// thousands of paths component by component.
using FolderIdentity = std::pair<dev_t, ino_t>;

std::optional<FolderIdentity> identity(const std::string &path)
{
    struct stat status = {};
    if (stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return FolderIdentity{status.st_dev, status.st_ino};
}

/// Lookups by a part of a path, so no site costs a copy of its folder's name.
struct TextHash
{
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

/// The entries of a folder that holds site folders which are links (or of a kind the listing
/// does not tell). Only such a site can hold the working folder under another name, so the rest
/// of a parent's thousands of sites are matched by name alone.
struct SiteParent
{
    std::unordered_set<std::string, TextHash, std::equal_to<>> links;
};

constexpr std::string_view siteLinksFormat = "KIV site links 1\n";

/// One copy per parent folder, named by its path.
std::string siteLinksCopyName(const std::string &path)
{
    return "site-links-" + sha256Hex(path).substr(0, 32);
}

bool decodeSiteLinks(std::string_view records, const std::string &path, SiteParent &parent)
{
    ShimCopy::Decoder copy(records);
    std::string_view listed;
    std::uint64_t count = 0;
    if (!copy.text(listed) || listed != path || !copy.count(count)) {
        return false;
    }
    for (std::uint64_t index = 0; index < count; ++index) {
        std::string_view name;
        if (!copy.text(name)) {
            return false;
        }
        parent.links.emplace(name);
    }
    return copy.atEnd();
}

/// The links of the folder at `path`, from the copy made of the folder's listing while the folder
/// is the very same (device, inode, size and times: adding, removing or renaming an entry, the
/// only ways to make or replace a link, changes its times); otherwise listed and copied. A
/// projects folder holds thousands of entries, whose listing costs more than the rest of a lookup.
SiteParent readSiteParent(const std::string &root, const std::string &path, const ShimCopy::Clock &clock)
{
    SiteParent parent;
    struct stat status = {};
    if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return parent;
    }
    const std::string copyName = siteLinksCopyName(path);
    if (const std::optional<ShimCopy::Loaded> loaded =
            ShimCopy::load(root, copyName, siteLinksFormat, ShimCopy::Key::of(status))) {
        if (decodeSiteLinks(loaded->records(), path, parent)) {
            return parent;
        }
        parent.links.clear();
    }
    const int descriptor = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return parent;
    }
    // The folder's times are taken before it is listed: a change during the listing leaves the
    // copy's key older than the folder, so the next lookup lists it again.
    if (fstat(descriptor, &status) != 0) {
        close(descriptor);
        return parent;
    }
    std::unique_ptr<DIR, int (*)(DIR *)> folder(fdopendir(descriptor), closedir);
    if (!folder) {
        close(descriptor);
        return parent;
    }
    while (const dirent *entry = readdir(folder.get())) {
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            parent.links.insert(entry->d_name);
        }
    }
    ShimCopy::Encoder copy;
    copy.text(path);
    copy.count(parent.links.size());
    for (const std::string &link : parent.links) {
        copy.text(link);
    }
    ShimCopy::save(root, copyName, siteLinksFormat, ShimCopy::Key::of(status), copy.bytes(), clock);
    return parent;
}

/// The folder and each of its parents, as paths and identities.
struct FolderChain
{
    std::set<std::string, std::less<>> paths;
    std::set<FolderIdentity> identities;
    /// The last component of each of `paths`: a handful, fastest searched one by one.
    std::vector<std::string> names;
    mutable std::unordered_map<std::string, SiteParent, TextHash, std::equal_to<>> parents;
    std::string root;             ///< the data root, which keeps the copies of the parents' links
    const ShimCopy::Clock &clock; ///< whether a parent's listing is old enough to be copied
    mutable std::string joined;   ///< reused for every site: registries list thousands
    mutable std::string lastParentPath;
    mutable const SiteParent *lastParent = nullptr; ///< unordered_map keeps its elements in place

    FolderChain(const std::string &root, const std::string &folder, const ShimCopy::Clock &clock)
        : root(root)
        , clock(clock)
    {
        for (std::string current = folder;; current = FrontPath::parent(current)) {
            paths.insert(current);
            names.push_back(FrontPath::fileName(current));
            if (const auto found = identity(current)) {
                identities.insert(*found);
            }
            if (current == "/") {
                break;
            }
        }
    }

    /// The links of a folder that holds sites, read once. Sites of one folder mostly follow
    /// each other, so the last one is kept at hand.
    const SiteParent &siteParent(std::string_view path) const
    {
        if (lastParent == nullptr || path != lastParentPath) {
            auto parent = parents.find(path);
            if (parent == parents.end()) {
                const std::string key(path);
                parent = parents.emplace(key, readSiteParent(root, key, clock)).first;
            }
            lastParentPath.assign(path);
            lastParent = &parent->second;
        }
        return *lastParent;
    }

    /// Whether the site's folder, links resolved, is one of the chain's folders.
    /// `standard` tells whether `FrontPath::isStandard(sitePath)`, known beforehand.
    bool contains(std::string_view sitePath, bool standard) const
    {
        // Registries store standard paths: only the rare other one is copied to be cleaned.
        std::string cleaned;
        if (!standard) {
            cleaned = FrontPath::standardised(std::string(sitePath));
        }
        const std::string_view path = cleaned.empty() ? sitePath : std::string_view(cleaned);
        if (path == "/") {
            return paths.count(path) > 0;
        }
        const std::size_t slash = path.rfind('/');
        const std::string_view parentPath = slash == 0 ? std::string_view("/") : path.substr(0, slash);
        const std::string_view name = path.substr(slash + 1);
        // Without a link on the last step, the folder keeps its name: one no chain folder bears
        // cannot be in the chain.
        const bool named = std::find(names.begin(), names.end(), name) != names.end();
        if (!named) {
            const SiteParent &parent = siteParent(parentPath);
            if (parent.links.find(name) == parent.links.end()) {
                return false;
            }
        }
        // Compared as folders, so links anywhere on the site's path need not be resolved; a site
        // folder that is gone is compared by its text.
        joined.assign(path);
        const auto found = identity(joined);
        return found ? identities.count(*found) > 0 : paths.count(path) > 0;
    }
};

/// Counted in characters: UTF-8 continuation bytes do not count.
std::size_t characters(std::string_view text)
{
    std::size_t count = 0;
    for (char byte : text) {
        count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    }
    return count;
}

/// Keeps, of the sites offered, the one whose folder holds the chain's first folder; of several,
/// the one with the longest stored path (the first in the registry of equal ones).
class SiteChoice
{
public:
    SiteChoice(const std::string &root, const std::string &folder, const ShimCopy::Clock &clock)
        : m_chain(root, folder, clock)
    {}

    const FolderChain &chain() const { return m_chain; }

    void restart()
    {
        m_best.reset();
        m_bestLength = 0;
        m_bestIndex = 0;
    }

    void offer(std::string_view path, bool standard, std::optional<std::string_view> phpVersion,
               std::optional<std::string_view> nodeVersion, std::uint64_t index)
    {
        // A path of fewer bytes than the best one's characters cannot have more characters.
        if (path.empty() || (m_best && path.size() < m_bestLength) || !m_chain.contains(path, standard)) {
            return;
        }
        const std::size_t length = characters(path);
        if (m_best && (length < m_bestLength || (length == m_bestLength && index > m_bestIndex))) {
            return;
        }
        m_best =
            SitePins{std::string(path), phpVersion ? std::optional<std::string>(*phpVersion) : std::nullopt,
                     nodeVersion ? std::optional<std::string>(*nodeVersion) : std::nullopt};
        m_bestLength = length;
        m_bestIndex = index;
    }

    const std::optional<SitePins> &best() const { return m_best; }

private:
    FolderChain m_chain;
    std::optional<SitePins> m_best;
    std::size_t m_bestLength = 0;
    std::uint64_t m_bestIndex = 0;
};

/// One site as the registry lists it, with its place in the registry.
struct SiteEntry
{
    std::string path;
    std::optional<std::string> phpVersion;
    std::optional<std::string> nodeVersion;
    std::uint64_t index = 0;
};

void encodeSiteEntry(ShimCopy::Encoder &copy, const SiteEntry &site, std::string_view name)
{
    copy.text(name);
    copy.text(site.path);
    copy.byte(FrontPath::isStandard(site.path) ? 1 : 0);
    copy.optionalText(site.phpVersion);
    copy.optionalText(site.nodeVersion);
    copy.count(site.index);
}

std::uint64_t encodedOptionalSize(const std::optional<std::string> &text)
{
    return 1 + (text ? sizeof(std::uint32_t) + text->size() : 0);
}

/// The bytes `encodeSiteEntry` writes.
std::uint64_t encodedSiteSize(const SiteEntry &site, std::string_view name)
{
    return 2 * sizeof(std::uint32_t) + name.size() + site.path.size() + 1 +
           encodedOptionalSize(site.phpVersion) + encodedOptionalSize(site.nodeVersion) +
           sizeof(std::uint64_t);
}

/// A site of a parent folder's group: its folder's name, pointing into its path.
struct GroupMember
{
    std::string_view name;
    const SiteEntry *site = nullptr;
};

/// Writes the sites as the copy keeps them, so that a lookup reads only the few sites that can
/// hold the folder: first the sites whose path cannot be taken apart before it is matched
/// (relative to the working folder, or "/"), then one group per parent folder (as text,
/// standardised), its sites ordered by folder name behind a table of their offsets.
void encodeSites(const std::vector<SiteEntry> &sites, ShimCopy::Encoder &copy)
{
    std::vector<const SiteEntry *> loose;
    std::deque<std::string> standardisedPaths; // the rare path that is not standard, made so
    std::map<std::string_view, std::vector<GroupMember>> groups;
    for (const SiteEntry &site : sites) {
        if (site.path.empty()) {
            continue; // never holds a folder
        }
        std::string_view full = site.path;
        if (full[0] == '/' && !FrontPath::isStandard(full)) {
            full = standardisedPaths.emplace_back(FrontPath::standardised(site.path));
        }
        if (full[0] != '/' || full == "/") {
            loose.push_back(&site);
            continue;
        }
        const std::size_t slash = full.rfind('/');
        groups[slash == 0 ? std::string_view("/") : full.substr(0, slash)].push_back(
            {full.substr(slash + 1), &site});
    }
    copy.count(loose.size());
    for (const SiteEntry *site : loose) {
        encodeSiteEntry(copy, *site, {});
    }
    copy.count(groups.size());
    for (auto &[parent, members] : groups) {
        std::stable_sort(
            members.begin(), members.end(),
            [](const GroupMember &first, const GroupMember &second) { return first.name < second.name; });
        copy.text(parent);
        copy.count(members.size());
        std::uint64_t offset = 0;
        for (const GroupMember &member : members) {
            copy.count(offset);
            offset += encodedSiteSize(*member.site, member.name);
        }
        copy.count(offset);
        for (const GroupMember &member : members) {
            encodeSiteEntry(copy, *member.site, member.name);
        }
    }
}

/// Reads the whole registry and writes its sites to `copy`.
void readSites(BoundedFileReader &file, ShimCopy::Encoder &copy)
{
    JsonReader reader(file);
    std::vector<SiteEntry> sites;
    bool hasSites = false;
    reader.beginObject();
    while (const std::string *key = reader.nextKey()) {
        if (*key != "sites") {
            reader.skipValue();
            continue;
        }
        hasSites = true;
        sites.clear();
        reader.beginArray();
        while (reader.nextElement()) {
            SiteEntry &site = sites.emplace_back();
            site.index = sites.size() - 1;
            bool hasPath = false;
            reader.beginObject();
            while (const std::string *siteKey = reader.nextKeyAmong({"path", "phpVersion", "nodeVersion"})) {
                // As in the app's reader of site records, a null is no value: of a key written
                // twice, the last one that is not null counts.
                if (reader.peek() == JsonReader::Kind::null) {
                    reader.readNull();
                } else if (*siteKey == "path"sv) {
                    readRequiredString(reader, *siteKey, site.path);
                    hasPath = true;
                } else if (*siteKey == "phpVersion"sv) {
                    site.phpVersion = requiredString(reader, *siteKey);
                } else {
                    site.nodeVersion = requiredString(reader, *siteKey);
                }
            }
            if (!hasPath) {
                throw FrontError("A site lacks its path.");
            }
        }
    }
    reader.finish();
    if (!hasSites) {
        throw FrontError("The registry lacks \"sites\".");
    }
    encodeSites(sites, copy);
}

/// One site record of the copy, its texts pointing into the copy.
struct SiteRecord
{
    std::string_view name;
    std::string_view path;
    unsigned char standard = 0;
    std::optional<std::string_view> phpVersion;
    std::optional<std::string_view> nodeVersion;
    std::uint64_t index = 0;

    bool decode(ShimCopy::Decoder &copy)
    {
        return copy.text(name) && copy.text(path) && copy.byte(standard) && standard <= 1 &&
               copy.optionalText(phpVersion) && copy.optionalText(nodeVersion) && copy.count(index);
    }
    void offerTo(SiteChoice &choice) const
    {
        choice.offer(path, standard == 1, phpVersion, nodeVersion, index);
    }
};

/// One parent folder's sites in the copy.
struct SiteGroup
{
    std::string_view parent;
    std::uint64_t size = 0;
    std::string_view offsets;
    std::string_view records;

    bool decode(ShimCopy::Decoder &copy)
    {
        std::uint64_t recordBytes = 0;
        return copy.text(parent) && copy.count(size) && size <= copy.remaining() / sizeof(std::uint64_t) &&
               copy.bytes(size * sizeof(std::uint64_t), offsets) && copy.count(recordBytes) &&
               copy.bytes(recordBytes, records);
    }

    /// The record at `position` of the name order; false when the copy is damaged there.
    bool record(std::uint64_t position, SiteRecord &record) const
    {
        std::uint64_t offset = 0;
        ShimCopy::Decoder table(offsets.substr(static_cast<std::size_t>(position) * sizeof offset));
        if (!table.count(offset) || offset >= records.size()) {
            return false;
        }
        ShimCopy::Decoder copy(records.substr(static_cast<std::size_t>(offset)));
        return record.decode(copy);
    }

    /// Offers every site of the group named `name` to `choice`; false when the copy is damaged.
    bool offerNamed(std::string_view name, SiteChoice &choice) const
    {
        std::uint64_t low = 0;
        std::uint64_t high = size;
        SiteRecord found;
        while (low < high) {
            const std::uint64_t middle = low + (high - low) / 2;
            if (!record(middle, found)) {
                return false;
            }
            if (found.name < name) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        for (; low < size; ++low) {
            if (!record(low, found)) {
                return false;
            }
            if (found.name != name) {
                break;
            }
            found.offerTo(choice);
        }
        return true;
    }
};

/// Offers to `choice` the sites of a registry copy that can hold its folder: of each parent
/// folder only those bearing the name of a folder of the chain, or of a link in that parent.
/// False when the copy is damaged, after which the choice starts again from the registry itself.
bool decodeSites(std::string_view records, SiteChoice &choice)
{
    ShimCopy::Decoder copy(records);
    std::uint64_t looseCount = 0;
    if (!copy.count(looseCount)) {
        return false;
    }
    SiteRecord site;
    for (std::uint64_t index = 0; index < looseCount; ++index) {
        if (!site.decode(copy)) {
            return false;
        }
        site.offerTo(choice);
    }
    std::uint64_t groupCount = 0;
    if (!copy.count(groupCount)) {
        return false;
    }
    std::vector<SiteGroup> groups;
    for (std::uint64_t index = 0; index < groupCount; ++index) {
        if (!groups.emplace_back().decode(copy)) {
            return false;
        }
    }
    if (!copy.atEnd()) {
        return false;
    }
    const FolderChain &chain = choice.chain();
    for (const SiteGroup &group : groups) {
        for (const std::string &name : chain.names) {
            if (!group.offerNamed(name, choice)) {
                return false;
            }
        }
        const SiteParent &parent = chain.siteParent(group.parent);
        for (const std::string &link : parent.links) {
            if (std::find(chain.names.begin(), chain.names.end(), link) == chain.names.end() &&
                !group.offerNamed(link, choice)) {
                return false;
            }
        }
    }
    return true;
}

std::optional<SitePins> readMatchingSite(const std::string &root, const std::string &path,
                                         const std::string &folder, const ShimCopy::Clock &clock)
{
    BoundedFileReader file(path, SharedFileLimits::siteRegistry);
    const ShimCopy::Key key = ShimCopy::Key::of(file.status());
    SiteChoice choice(root, folder, clock);
    const std::optional<ShimCopy::Loaded> loaded = ShimCopy::load(root, "site-pins", siteCopyFormat, key);
    if (loaded && decodeSites(loaded->records(), choice)) {
        return choice.best();
    }
    choice.restart();
    ShimCopy::Encoder copy;
    readSites(file, copy);
    if (!decodeSites(copy.bytes(), choice)) {
        throw FrontError("The registry could not be copied.");
    }
    ShimCopy::save(root, "site-pins", siteCopyFormat, key, copy.bytes(), clock);
    return choice.best();
}

} // namespace

void ShimInventory::requirePresent(const std::string &root)
{
    if (!FrontPath::entryExists(FrontPath::join(root, "runtime-inventory.json"))) {
        throw FrontError(
            "Open KIV once to discover installed runtimes. Terminal commands then work even while KIV "
            "is closed.");
    }
}

ShimInventory ShimInventory::load(const std::string &root, const Offer &offer, const Families &offered,
                                  const ShimCopy::Clock &clock)
{
    requirePresent(root);
    try {
        return loadInventory(root, FrontPath::join(root, "runtime-inventory.json"), offer, offered, clock);
    } catch (const FrontError &error) {
        throw FrontError(
            std::string("KIV's runtime inventory could not be read. Open KIV and refresh Runtimes. ") +
            error.what());
    }
}

std::optional<SitePins> matchingSite(const std::string &root, const std::string &folder,
                                     const ShimCopy::Clock &clock)
{
    const std::string path = FrontPath::join(root, "sites.json");
    if (!FrontPath::entryExists(path)) {
        return std::nullopt;
    }
    try {
        return readMatchingSite(root, path, folder, clock);
    } catch (const FrontError &) {
        throw FrontError(
            "KIV's site pins could not be read. Open KIV to inspect sites.json before running this "
            "command.");
    }
}

} // namespace kiv::front
