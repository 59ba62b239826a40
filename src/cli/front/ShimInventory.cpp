#include "cli/front/ShimInventory.h"

#include <sys/stat.h>

#include <set>
#include <utility>

#include "cli/front/BoundedFile.h"
#include "cli/front/FrontError.h"
#include "cli/front/FrontPath.h"
#include "cli/front/JsonReader.h"

namespace kiv::front {

namespace {

constexpr std::size_t inventoryLimit = 1'048'576;
constexpr std::size_t registryLimit = 8'388'608;

std::string requiredString(JsonReader &reader, const std::string &key)
{
    if (reader.peek() != JsonReader::Kind::string) {
        throw FrontError("The value of \"" + key + "\" must be a string.");
    }
    return reader.readString();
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

Installation readInstallation(JsonReader &reader)
{
    std::optional<std::string> family;
    std::optional<std::string> version;
    std::optional<std::string> executablePath;
    std::optional<std::string> source;
    bool isDefault = false;
    reader.beginObject();
    while (const std::optional<std::string> key = reader.nextKey()) {
        if (*key == "family") {
            family = requiredString(reader, *key);
        } else if (*key == "version") {
            version = requiredString(reader, *key);
        } else if (*key == "executablePath") {
            executablePath = requiredString(reader, *key);
        } else if (*key == "source") {
            source = requiredString(reader, *key);
        } else if (*key == "isDefault") {
            if (reader.peek() == JsonReader::Kind::null) {
                reader.readNull();
                isDefault = false;
            } else {
                isDefault = reader.readBoolean();
            }
        } else {
            reader.skipValue();
        }
    }
    if (!family || !version || !executablePath || !source) {
        throw FrontError("An installation lacks one of \"family\", \"version\", \"executablePath\" and \"source\".");
    }
    const std::optional<Family> parsed = familyFromRawValue(*family);
    if (!parsed) {
        throw FrontError("\u201c" + *family + "\u201d is not a runtime family.");
    }
    // Runtimes the sibling product installed are KIV's own.
    if (*source == "Marlo") {
        *source = std::string(managedSource);
    }
    return {*parsed, std::move(*version), std::move(*executablePath), std::move(*source), isDefault};
}

ShimInventory readInventory(const std::string &path)
{
    BoundedFile file(path, inventoryLimit);
    JsonReader reader(file);
    ShimInventory inventory;
    bool hasInstallations = false;
    bool hasAliases = false;
    reader.beginObject();
    while (const std::optional<std::string> key = reader.nextKey()) {
        if (*key == "installations") {
            hasInstallations = true;
            inventory.installations.clear();
            reader.beginArray();
            while (reader.nextElement()) {
                inventory.installations.push_back(readInstallation(reader));
            }
        } else if (*key == "composerPath") {
            inventory.composerPath = optionalString(reader, *key);
        } else if (*key == "nodeAliases") {
            hasAliases = true;
            inventory.nodeAliases.clear();
            reader.beginObject();
            while (const std::optional<std::string> alias = reader.nextKey()) {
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
    return inventory;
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

/// The folder and each of its parents, as paths and identities.
struct FolderChain
{
    std::set<std::string> paths;
    std::set<FolderIdentity> identities;

    explicit FolderChain(const std::string &folder)
    {
        for (std::string current = folder;; current = FrontPath::parent(current)) {
            paths.insert(current);
            if (const auto found = identity(current)) {
                identities.insert(*found);
            }
            if (current == "/") {
                break;
            }
        }
    }

    bool contains(const std::string &sitePath) const
    {
        // A site folder that cannot be resolved (it is gone) is compared by its text.
        if (const auto found = identity(sitePath)) {
            return identities.count(*found) > 0;
        }
        return paths.count(FrontPath::standardised(sitePath)) > 0;
    }
};

std::optional<SitePins> readMatchingSite(const std::string &path, const std::string &folder)
{
    BoundedFile file(path, registryLimit);
    JsonReader reader(file);
    const FolderChain chain(folder);
    std::optional<SitePins> best;
    bool hasSites = false;
    reader.beginObject();
    while (const std::optional<std::string> key = reader.nextKey()) {
        if (*key != "sites") {
            reader.skipValue();
            continue;
        }
        hasSites = true;
        best.reset();
        reader.beginArray();
        while (reader.nextElement()) {
            SitePins site;
            bool hasPath = false;
            reader.beginObject();
            while (const std::optional<std::string> siteKey = reader.nextKey()) {
                if (*siteKey == "path") {
                    site.path = requiredString(reader, *siteKey);
                    hasPath = true;
                } else if (*siteKey == "phpVersion") {
                    site.phpVersion = optionalString(reader, *siteKey);
                } else if (*siteKey == "nodeVersion") {
                    site.nodeVersion = optionalString(reader, *siteKey);
                } else {
                    reader.skipValue();
                }
            }
            if (!hasPath) {
                throw FrontError("A site lacks its path.");
            }
            // Counted in characters: UTF-8 continuation bytes do not count.
            auto characters = [](const std::string &text) {
                std::size_t count = 0;
                for (char byte : text) {
                    count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
                }
                return count;
            };
            if ((!best || characters(site.path) > characters(best->path)) && !site.path.empty() &&
                chain.contains(site.path)) {
                best = std::move(site);
            }
        }
    }
    reader.finish();
    if (!hasSites) {
        throw FrontError("The registry lacks \"sites\".");
    }
    return best;
}

} // namespace

ShimInventory ShimInventory::load(const std::string &root)
{
    const std::string path = FrontPath::join(root, "runtime-inventory.json");
    if (!FrontPath::entryExists(path)) {
        throw FrontError("Open KIV once to discover installed runtimes. Terminal commands then work even while KIV "
                         "is closed.");
    }
    try {
        return readInventory(path);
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
        return readMatchingSite(path, folder);
    } catch (const FrontError &) {
        throw FrontError("KIV's site pins could not be read. Open KIV to inspect sites.json before running this "
                         "command.");
    }
}

} // namespace kiv::front
