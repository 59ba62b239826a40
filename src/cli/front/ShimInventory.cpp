#include "cli/front/ShimInventory.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cli/front/BoundedFile.h"
#include "cli/front/FrontError.h"
#include "cli/front/FrontPath.h"
#include "cli/front/JsonReader.h"
#include "cli/front/SharedFileLimits.h"
#include "cli/front/ShimCopy.h"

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
        throw FrontError("An installation lacks one of \"family\", \"version\", \"executablePath\" and \"source\".");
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

constexpr std::string_view inventoryCopyFormat = "KIV runtime inventory 1\n";
constexpr std::string_view siteCopyFormat = "KIV site pins 2\n";

void encodeInstallation(ShimCopy::Encoder &copy, const Installation &installation)
{
    copy.byte(static_cast<unsigned char>(installation.family));
    copy.text(installation.version);
    copy.text(installation.executablePath);
    copy.text(installation.source);
    copy.byte(installation.isDefault ? 1 : 0);
}

/// Reads the whole inventory into `copy`: the composer path, the aliases, then the installations.
/// Of a key written twice the last one counts, as in the app's reader.
void readInventory(BoundedFile &file, ShimCopy::Encoder &copy)
{
    JsonReader reader(file);
    ShimInventory inventory;
    ShimCopy::Encoder installations;
    std::uint64_t installationCount = 0;
    bool hasInstallations = false;
    bool hasAliases = false;
    reader.beginObject();
    while (const std::string *key = reader.nextKey()) {
        if (*key == "installations") {
            hasInstallations = true;
            installations.clear();
            installationCount = 0;
            Installation installation;
            std::string family;
            reader.beginArray();
            while (reader.nextElement()) {
                readInstallation(reader, installation, family);
                encodeInstallation(installations, installation);
                ++installationCount;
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
    copy.count(installationCount);
    copy.append(installations);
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

/// Reads an inventory copy, handing on its installations only once the whole copy proved sound;
/// nothing when it is damaged.
std::optional<ShimInventory> decodeInventory(std::string_view records, const ShimInventory::Offer &offer)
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
    std::uint64_t installationCount = 0;
    if (!copy.count(installationCount)) {
        return std::nullopt;
    }
    Installation installation;
    ShimCopy::Decoder checking = copy;
    for (std::uint64_t index = 0; index < installationCount; ++index) {
        if (!decodeInstallation(checking, nullptr)) {
            return std::nullopt;
        }
    }
    if (!checking.atEnd()) {
        return std::nullopt;
    }
    for (std::uint64_t index = 0; index < installationCount; ++index) {
        decodeInstallation(copy, &installation);
        offer(installation);
    }
    return inventory;
}

ShimInventory loadInventory(const std::string &root, const std::string &path, const ShimInventory::Offer &offer)
{
    BoundedFile file(path, SharedFileLimits::runtimeInventory);
    const ShimCopy::Key key = ShimCopy::Key::of(file.status());
    if (const std::optional<ShimCopy::Loaded> loaded = ShimCopy::load(root, "runtime-inventory", inventoryCopyFormat, key)) {
        if (std::optional<ShimInventory> copied = decodeInventory(loaded->records(), offer)) {
            return std::move(*copied);
        }
    }
    // The installations are offered once the whole file is read, from its copy: an array read
    // early may yet be replaced by a later one of the same key.
    ShimCopy::Encoder copy;
    readInventory(file, copy);
    std::optional<ShimInventory> inventory = decodeInventory(copy.bytes(), offer);
    if (!inventory) {
        throw FrontError("The inventory could not be copied.");
    }
    ShimCopy::save(root, "runtime-inventory", inventoryCopyFormat, key, copy.bytes());
    return std::move(*inventory);
}

/// The identity of a folder, to compare a site's folder with links resolved without resolving
/// thousands of paths component by component.
using FolderIdentity = std::pair<dev_t, ino_t>;

std::optional<FolderIdentity> identity(const std::string &path)
{
    struct stat status
    {};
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

/// A folder that holds site folders: where it is with links resolved, and which of its entries
/// are links. Registries list thousands of sites in a few such folders, so one listing each
/// replaces a file-system query per site.
struct SiteParent
{
    std::optional<std::string> resolved;
    std::unordered_set<std::string, TextHash, std::equal_to<>> links; ///< also entries whose kind the listing does not tell
};

SiteParent readSiteParent(const std::string &path)
{
    SiteParent parent{FrontPath::resolvedExisting(path), {}};
    if (!parent.resolved) {
        return parent;
    }
    std::unique_ptr<DIR, int (*)(DIR *)> folder(opendir(parent.resolved->c_str()), closedir);
    if (!folder) {
        parent.resolved.reset();
        return parent;
    }
    while (const dirent *entry = readdir(folder.get())) {
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            parent.links.insert(entry->d_name);
        }
    }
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
    mutable std::string joined; ///< reused for every site: registries list thousands
    mutable std::string lastParentPath;
    mutable const SiteParent *lastParent = nullptr; ///< unordered_map keeps its elements in place

    explicit FolderChain(const std::string &folder)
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

    /// The listing of a folder that holds sites, read once. Sites of one folder mostly follow
    /// each other, so the last one is kept at hand.
    const SiteParent &siteParent(std::string_view path) const
    {
        if (lastParent == nullptr || path != lastParentPath) {
            auto parent = parents.find(path);
            if (parent == parents.end()) {
                const std::string key(path);
                parent = parents.emplace(key, readSiteParent(key)).first;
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
        const SiteParent &parent = siteParent(parentPath);
        if (!named && (!parent.resolved || parent.links.empty() || parent.links.find(name) == parent.links.end())) {
            return false;
        }
        if (!parent.resolved) {
            // A site folder that cannot be resolved (it is gone) is compared by its text.
            return paths.count(path) > 0;
        }
        if (!parent.links.empty() && parent.links.find(name) != parent.links.end()) {
            const auto found = identity(std::string(path));
            return found ? identities.count(*found) > 0 : paths.count(path) > 0;
        }
        const std::string &resolvedParent = *parent.resolved;
        joined.assign(resolvedParent);
        if (joined.empty() || joined.back() != '/') {
            joined += '/';
        }
        joined.append(name);
        return paths.count(joined) > 0;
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
/// the one with the longest stored path (the first of equal ones).
class SiteChoice
{
public:
    explicit SiteChoice(const std::string &folder)
        : m_chain(folder)
    {}

    void restart() { m_best.reset(); m_bestLength = 0; }

    void offer(std::string_view path, bool standard, std::optional<std::string_view> phpVersion,
               std::optional<std::string_view> nodeVersion)
    {
        // A path of no more bytes than the best one's characters cannot have more characters.
        if (path.empty() || (m_best && path.size() <= m_bestLength) || !m_chain.contains(path, standard)) {
            return;
        }
        const std::size_t length = characters(path);
        if (m_best && length <= m_bestLength) {
            return;
        }
        m_best = SitePins{std::string(path), phpVersion ? std::optional<std::string>(*phpVersion) : std::nullopt,
                          nodeVersion ? std::optional<std::string>(*nodeVersion) : std::nullopt};
        m_bestLength = length;
    }

    const std::optional<SitePins> &best() const { return m_best; }

private:
    FolderChain m_chain;
    std::optional<SitePins> m_best;
    std::size_t m_bestLength = 0;
};

/// Reads the whole registry, offering each site to `choice` and writing it to `copy` after the
/// count of sites.
void readSites(BoundedFile &file, SiteChoice &choice, ShimCopy::Encoder &copy)
{
    JsonReader reader(file);
    ShimCopy::Encoder sites;
    std::uint64_t siteCount = 0;
    bool hasSites = false;
    reader.beginObject();
    while (const std::string *key = reader.nextKey()) {
        if (*key != "sites") {
            reader.skipValue();
            continue;
        }
        hasSites = true;
        choice.restart();
        sites.clear();
        siteCount = 0;
        reader.beginArray();
        SitePins site; // its text buffers serve every site in turn
        while (reader.nextElement()) {
            site.phpVersion.reset();
            site.nodeVersion.reset();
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
            const bool standard = FrontPath::isStandard(site.path);
            choice.offer(site.path, standard, site.phpVersion, site.nodeVersion);
            sites.text(site.path);
            sites.byte(standard ? 1 : 0);
            sites.optionalText(site.phpVersion);
            sites.optionalText(site.nodeVersion);
            ++siteCount;
        }
    }
    reader.finish();
    if (!hasSites) {
        throw FrontError("The registry lacks \"sites\".");
    }
    copy.count(siteCount);
    copy.append(sites);
}

/// Offers every site of a registry copy to `choice`; false when the copy is damaged, after which
/// the choice starts again from the registry itself.
bool decodeSites(std::string_view records, SiteChoice &choice)
{
    ShimCopy::Decoder copy(records);
    std::uint64_t siteCount = 0;
    if (!copy.count(siteCount)) {
        return false;
    }
    std::string_view path;
    unsigned char standard = 0;
    std::optional<std::string_view> phpVersion;
    std::optional<std::string_view> nodeVersion;
    for (std::uint64_t index = 0; index < siteCount; ++index) {
        if (!copy.text(path) || !copy.byte(standard) || standard > 1 || !copy.optionalText(phpVersion) ||
            !copy.optionalText(nodeVersion)) {
            return false;
        }
        choice.offer(path, standard == 1, phpVersion, nodeVersion);
    }
    return copy.atEnd();
}

std::optional<SitePins> readMatchingSite(const std::string &root, const std::string &path,
                                         const std::string &folder)
{
    BoundedFile file(path, SharedFileLimits::siteRegistry);
    const ShimCopy::Key key = ShimCopy::Key::of(file.status());
    SiteChoice choice(folder);
    const std::optional<ShimCopy::Loaded> loaded = ShimCopy::load(root, "site-pins", siteCopyFormat, key);
    if (!loaded || !decodeSites(loaded->records(), choice)) {
        choice.restart();
        ShimCopy::Encoder copy;
        readSites(file, choice, copy);
        ShimCopy::save(root, "site-pins", siteCopyFormat, key, copy.bytes());
    }
    return choice.best();
}

} // namespace

void ShimInventory::requirePresent(const std::string &root)
{
    if (!FrontPath::entryExists(FrontPath::join(root, "runtime-inventory.json"))) {
        throw FrontError("Open KIV once to discover installed runtimes. Terminal commands then work even while KIV "
                         "is closed.");
    }
}

ShimInventory ShimInventory::load(const std::string &root, const Offer &offer)
{
    requirePresent(root);
    try {
        return loadInventory(root, FrontPath::join(root, "runtime-inventory.json"), offer);
    } catch (const FrontError &error) {
        throw FrontError(std::string("KIV's runtime inventory could not be read. Open KIV and refresh Runtimes. ") +
                         error.what());
    }
}

std::optional<SitePins> matchingSite(const std::string &root, const std::string &folder)
{
    const std::string path = FrontPath::join(root, "sites.json");
    if (!FrontPath::entryExists(path)) {
        return std::nullopt;
    }
    try {
        return readMatchingSite(root, path, folder);
    } catch (const FrontError &) {
        throw FrontError("KIV's site pins could not be read. Open KIV to inspect sites.json before running this "
                         "command.");
    }
}

} // namespace kiv::front
