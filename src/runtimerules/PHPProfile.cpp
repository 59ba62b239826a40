#include "runtimerules/PHPProfile.h"

#include <sys/stat.h>

#include <cerrno>

#include "runtimerules/BoundedFileReader.h"
#include "runtimerules/FrontError.h"
#include "runtimerules/FrontPath.h"
#include "runtimerules/JsonReader.h"
#include "runtimerules/Sha256Hex.h"

namespace kiv::front {

namespace {

constexpr std::size_t largestConfigurationFile = 2'000'000;
constexpr long long profileSchemaVersion = 1;

std::string boundedConfiguration(const std::string &path)
{
    try {
        return BoundedFileReader::readAll(path, largestConfigurationFile);
    } catch (const FrontError &) {
        struct stat status = {};
        if (lstat(path.c_str(), &status) != 0) {
            throw;
        }
        throw FrontError("PHP configuration files must be regular files smaller than 2 MB.");
    }
}

struct ProfileRecord
{
    std::optional<long long> schemaVersion;
    std::optional<std::string> executable;
};

/// The two keys of `path` that say whose profile it is. The reader's own description of a fault
/// ("expected an integer") would not tell which file is at fault, so a file that is not the record
/// gets one sentence naming it.
ProfileRecord profileRecord(const std::string &path)
{
    const std::string metadata = boundedConfiguration(path);
    ProfileRecord record;
    try {
        JsonReader reader(metadata);
        reader.beginObject();
        while (const std::string *key = reader.nextKey()) {
            if (*key == "schemaVersion") {
                record.schemaVersion = reader.readInteger();
            } else if (*key == "executable") {
                record.executable = reader.readString();
            } else {
                reader.skipValue();
            }
        }
        reader.finish();
    } catch (const FrontError &) {
        throw FrontError("The PHP configuration profile record " + path +
                         " is damaged. Restore its profile before continuing.");
    }
    return record;
}

bool isRealFolder(const std::string &path)
{
    struct stat status = {};
    return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

std::optional<Environment> phpProfileEnvironment(const std::string &executable, const std::string &root)
{
    const std::string resolved = FrontPath::resolved(executable);
    const std::string configurations = FrontPath::resolved(root) + "/php/configurations";
    const std::string directory = configurations + "/" + sha256Hex(resolved);
    struct stat status = {};
    if (lstat(directory.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        throwSystemError(errno, directory);
    }
    const ProfileRecord record = profileRecord(directory + "/profile.json");
    if (record.schemaVersion != profileSchemaVersion || record.executable != resolved) {
        throw FrontError("This PHP configuration belongs to a different runtime. Restore its profile before "
                         "continuing.");
    }
    boundedConfiguration(directory + "/php.ini");
    boundedConfiguration(directory + "/settings/marlo.ini");
    for (const char *folder : {"", "/conf.d", "/extensions", "/settings"}) {
        if (!isRealFolder(directory + folder)) {
            throw FrontError("The PHP configuration directory was replaced. Restore it before continuing.");
        }
    }
    const std::string defaults = FrontPath::parent(configurations) + "/defaults";
    return Environment{
        {"PHPRC", directory + "/php.ini"},
        {"PHP_INI_SCAN_DIR",
         directory + "/conf.d:" + directory + "/extensions:" + defaults + ":" + directory + "/settings"},
    };
}

} // namespace kiv::front
