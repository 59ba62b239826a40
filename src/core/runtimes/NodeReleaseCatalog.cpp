#include "core/runtimes/NodeReleaseCatalog.h"

#include <algorithm>
#include <set>

#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv::NodeReleaseCatalog {

namespace {

constexpr int oldestMajor = 20;
constexpr std::size_t largestLineCount = 8;

struct IndexEntry
{
    QString version;
    QStringList files;
    std::optional<QString> lts; ///< nothing for `false` or anything else that is not a string
};

std::vector<IndexEntry> readIndex(const QByteArray &bytes)
{
    const nlohmann::json document = nlohmann::json::parse(bytes.begin(), bytes.end());
    if (!document.is_array()) {
        throw KIVError(QStringLiteral("The Node.js release index is not a list of releases."));
    }
    std::vector<IndexEntry> entries;
    for (const nlohmann::json &item : document) {
        IndexEntry entry;
        entry.version = item.at("version").get<QString>();
        for (const nlohmann::json &file : item.at("files")) {
            entry.files << file.get<QString>();
        }
        const auto lts = item.find("lts");
        if (lts != item.end() && lts->is_string()) {
            entry.lts = lts->get<QString>();
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

/// Line key to its end date; empty when the schedule is missing or does not read.
std::map<QString, QString> readSchedule(const std::optional<QByteArray> &bytes)
{
    std::map<QString, QString> ends;
    if (!bytes) {
        return ends;
    }
    try {
        const nlohmann::json document = nlohmann::json::parse(bytes->begin(), bytes->end());
        for (const auto &[line, support] : document.items()) {
            ends[QString::fromStdString(line)] = support.at("end").get<QString>();
        }
    } catch (const std::exception &) {
        return {}; // labels are then made without end-of-life dates
    }
    return ends;
}

QString majorOf(const QString &version)
{
    return version.section(u'.', 0, 0);
}

} // namespace

Result read(const QByteArray &index, const std::optional<QByteArray> &schedule, const QString &today,
            const QString &platformFile)
{
    static const QRegularExpression stable(QStringLiteral("^v\\d+\\.\\d+\\.\\d+$"));
    std::vector<IndexEntry> entries = readIndex(index);
    std::erase_if(entries, [](const IndexEntry &entry) { return !stable.match(entry.version).hasMatch(); });
    std::stable_sort(entries.begin(), entries.end(), [](const IndexEntry &first, const IndexEntry &second) {
        return compareNumericText(first.version, second.version) > 0;
    });

    Result result;
    for (const IndexEntry &entry : entries) {
        if (entry.lts) {
            const QString major = majorOf(entry.version.mid(1));
            result.aliases.try_emplace(QStringLiteral("lts/") + entry.lts->toLower(), major);
            result.aliases.try_emplace(QStringLiteral("lts/*"), major);
        }
    }

    const std::map<QString, QString> ends = readSchedule(schedule);
    std::set<QString> keptMajors;
    for (const IndexEntry &entry : entries) {
        if (result.releases.size() == largestLineCount) {
            break;
        }
        const QString version = entry.version.mid(1);
        const QString major = majorOf(version);
        bool isNumber = false;
        const int majorNumber = major.toInt(&isNumber);
        if (!isValidRuntimeVersion(version) || !isNumber || majorNumber < oldestMajor ||
            !entry.files.contains(platformFile) || keptMajors.count(major) > 0) {
            continue;
        }
        keptMajors.insert(major);
        const QString lineKey = majorOf(entry.version);
        QString label;
        const auto end = ends.find(lineKey);
        if (end != ends.end() && end->second < today) {
            label = QStringLiteral("End of life");
        } else if (entry.lts) {
            label = QStringLiteral("LTS · ") + *entry.lts;
        } else if (!result.releases.empty()) {
            label = lineKey + QStringLiteral(" release line");
        } else {
            label = QStringLiteral("Current");
        }
        result.releases.push_back(RuntimeRelease{RuntimeFamily::node, version, label, entry.version});
    }
    return result;
}

} // namespace kiv::NodeReleaseCatalog
