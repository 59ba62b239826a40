#include "core/sites/SiteMigration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileNameOrder.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/PerceivedText.h"
#include "core/sites/SiteDiscovery.h"

namespace kiv::SiteMigration {

namespace {

/// The configuration folders of the two tools, relative to the home folder, in reading order.
const char *const configurationRoots[] = {"Library/Application Support/Ruru/config/valet", ".config/valet"};

constexpr std::int64_t configurationLimit = 999'999;
constexpr qsizetype versionFileCharacters = 99;
/// No text of 99 characters takes more than four bytes per character.
constexpr std::int64_t versionFileLimit = versionFileCharacters * 4;

const QString linkedSource = QStringLiteral("Linked in Ruru / Valet");
const QString parkedSource = QStringLiteral("Parked in Ruru / Valet");

std::optional<mode_t> entryMode(const QString &path, bool followLinks)
{
    struct stat status = {};
    const QByteArray encoded = QFile::encodeName(path);
    if ((followLinks ? stat(encoded.constData(), &status) : lstat(encoded.constData(), &status)) != 0) {
        return std::nullopt;
    }
    return status.st_mode;
}

QStringList visibleEntries(const QString &folder)
{
    QStringList names = folderEntryNames(folder);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const QString &name) { return name.startsWith(QLatin1Char('.')); }),
                names.end());
    return names;
}

QString withTestSuffix(const QString &name)
{
    return name.endsWith(QLatin1String(".test")) ? name : name + QStringLiteral(".test");
}

bool isReadable(const QString &path)
{
    return access(QFile::encodeName(path).constData(), R_OK) == 0 && entryMode(path, true).has_value() &&
           S_ISREG(*entryMode(path, true));
}

/// The first PHP version named in the project's ".valetphprc" (never read through a link).
std::optional<QString> pinnedVersion(const QString &folder)
{
    QString text;
    try {
        text =
            QString::fromUtf8(BoundedFile::read(folder + QStringLiteral("/.valetphprc"), versionFileLimit));
    } catch (const std::exception &) {
        return std::nullopt;
    }
    if (PerceivedText::length(text) > versionFileCharacters) {
        return std::nullopt;
    }
    static const QRegularExpression version(QStringLiteral("\\b[5-9]\\.[0-9]{1,2}(?:\\.[0-9]+)?\\b"));
    const QRegularExpressionMatch match = version.match(text);
    return match.hasMatch() ? std::optional<QString>(match.captured()) : std::nullopt;
}

/// The folder paths named by "paths"; none when the key is missing or not an array of texts.
QStringList parkedPaths(const nlohmann::json &document)
{
    const auto paths = document.find("paths");
    if (paths == document.end() || !paths->is_array()) {
        return {};
    }
    QStringList result;
    for (const nlohmann::json &path : *paths) {
        if (!path.is_string()) {
            return {};
        }
        result.append(QString::fromStdString(path.get<std::string>()));
    }
    return result;
}

class Discovery
{
public:
    explicit Discovery(QString home)
        : m_home(std::move(home))
    {}

    SiteMigrationReport run()
    {
        for (const char *relative : configurationRoots) {
            m_root = m_home + QLatin1Char('/') + QString::fromUtf8(relative);
            readLinks();
            readConfiguration();
        }
        std::stable_sort(m_report.candidates.begin(), m_report.candidates.end(),
                         [order = FileNameOrder()](const SiteMigrationCandidate &first,
                                                   const SiteMigrationCandidate &second) {
                             return order(first.name, second.name);
                         });
        return std::move(m_report);
    }

private:
    void readLinks()
    {
        const QString sitesFolder = m_root + QStringLiteral("/Sites");
        QStringList names;
        try {
            names = visibleEntries(sitesFolder);
        } catch (const std::exception &) {
            return;
        }
        std::stable_sort(names.begin(), names.end());
        for (const QString &name : names) {
            const QString entry = sitesFolder + QLatin1Char('/') + name;
            const std::optional<mode_t> mode = entryMode(entry, false);
            if (mode && S_ISLNK(*mode)) {
                addSite(entry, name, linkedSource);
            }
        }
    }

    void readConfiguration()
    {
        const QString file = m_root + QStringLiteral("/config.json");
        if (!entryMode(file, true)) {
            return;
        }
        nlohmann::json document;
        try {
            // The tool's own settings may well be a link into a dotfiles folder; follow it, bounded.
            const QByteArray bytes = BoundedFile::read(canonicalPath(file), configurationLimit);
            document = nlohmann::json::parse(bytes.constBegin(), bytes.constEnd());
        } catch (const std::exception &) {
        }
        if (!document.is_object()) {
            m_report.warnings.append(QStringLiteral("Could not read ") + file +
                                     QStringLiteral(". Existing configuration was left untouched."));
            return;
        }
        for (const QString &path : parkedPaths(document)) {
            readParkedFolder(canonicalPath(path));
        }
    }

    void readParkedFolder(const QString &folder)
    {
        if (!m_report.parkedDirectories.contains(folder)) {
            m_report.parkedDirectories.append(folder);
        }
        QStringList names;
        try {
            names = visibleEntries(folder);
        } catch (const std::exception &) {
            m_report.warnings.append(QStringLiteral("Parked folder \u2018") + lastPathComponent(folder) +
                                     QStringLiteral("\u2019 is not available."));
            return;
        }
        for (const QString &name : names) {
            const QString entry = folder + QLatin1Char('/') + name;
            const std::optional<mode_t> mode = entryMode(entry, false);
            if (mode && S_ISDIR(*mode) && SiteDiscovery::looksLikeProject(entry)) {
                addSite(entry, name, parkedSource);
            }
        }
    }

    void addSite(const QString &entry, const QString &name, const QString &source)
    {
        const QString folder = canonicalPath(entry);
        const std::optional<mode_t> mode = entryMode(folder, true);
        if (!mode || !S_ISDIR(*mode)) {
            m_report.warnings.append(
                QStringLiteral("\u2018") + name +
                QStringLiteral("\u2019 points to a folder that is no longer available."));
            return;
        }
        if (!m_seen.insert(folder).second) {
            merge(folder, name);
            return;
        }
        SiteMigrationCandidate candidate{
            .name = name,
            .directory = folder,
            .kind = SiteDiscovery::kind(folder),
            .phpVersion = pinnedVersion(folder),
            .source = source,
        };
        attachCertificate(candidate);
        m_report.candidates.push_back(std::move(candidate));
    }

    void attachCertificate(SiteMigrationCandidate &candidate) const
    {
        const QString host = withTestSuffix(candidate.name);
        try {
            SiteDiscovery::normalizedHost(host, false, true);
        } catch (const KIVError &) {
            return;
        }
        const QString certificate = m_root + QStringLiteral("/Certificates/") + host + QStringLiteral(".crt");
        const QString key = m_root + QStringLiteral("/Certificates/") + host + QStringLiteral(".key");
        if (isReadable(certificate) && isReadable(key)) {
            candidate.certificate = certificate;
            candidate.privateKey = key;
        }
    }

    void merge(const QString &folder, const QString &name)
    {
        const auto found = std::find_if(
            m_report.candidates.begin(), m_report.candidates.end(),
            [&folder](const SiteMigrationCandidate &candidate) { return candidate.directory == folder; });
        if (found == m_report.candidates.end() || found->name == name) {
            return;
        }
        QString alias;
        try {
            alias = SiteDiscovery::normalizedHost(withTestSuffix(name), false, true);
        } catch (const KIVError &) {
            return;
        }
        if (!found->aliases.contains(alias)) {
            found->aliases.append(alias);
        }
    }

    QString m_home;
    QString m_root;
    SiteMigrationReport m_report;
    std::set<QString> m_seen;
};

} // namespace

SiteMigrationReport discoverRuru(const QString &homeDirectory)
{
    return Discovery(homeDirectory).run();
}

} // namespace kiv::SiteMigration
