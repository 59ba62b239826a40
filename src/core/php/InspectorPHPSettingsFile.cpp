// The file side of the settings editor: reading what PHP uses, loading a file for editing and
// saving it with change detection and a backup.
#include "core/foundation/ChildOutputJson.h"
#include "core/php/InspectorPHPSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <nlohmann/json.hpp>

#include <QFile>
#include <QStringDecoder>
#include <QUuid>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SystemError.h"
#include "core/php/PHPConfiguration.h"

namespace kiv {

std::map<InspectorPHPSetting, QString> InspectorPHPSettingsSnapshot::configuredValues() const
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(data);
    return InspectorPHPSettings::globalValues(decoder.hasError() ? QString() : text);
}

namespace InspectorPHPSettings {

namespace {

constexpr std::int64_t largestFile = 2'000'000;
constexpr double readTimeout = 10;
constexpr std::int64_t readOutputLimit = 2'000'000;
const QString defaultExecutionTimeout = QStringLiteral("30");
const QString changedSinceOpened =
    QStringLiteral("php.ini changed since it was opened. Reload it before saving to keep those changes.");

std::optional<QString> decodedUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

struct FileFacts
{
    std::uint16_t permissions = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::uint64_t fileNumber = 0;

    friend bool operator==(const FileFacts &, const FileFacts &) = default;
};

FileFacts factsOf(const struct stat &status)
{
    return FileFacts{
        .permissions = static_cast<std::uint16_t>(status.st_mode & 07777),
        .modifiedNanoseconds =
            static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec,
        .fileNumber = static_cast<std::uint64_t>(status.st_ino),
    };
}

FileFacts statFacts(const QString &path)
{
    struct stat status = {};
    if (stat(QFile::encodeName(path).constData(), &status) != 0) {
        throwSystemError(errno, path);
    }
    return factsOf(status);
}

/// At most 2,000,000 bytes of the file at `path` (links already resolved by the caller).
QByteArray boundedRead(const QString &path)
{
    const FileDescriptor file(open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.isOpen()) {
        throwSystemError(errno, path);
    }
    QByteArray bytes = file.readUpTo(largestFile + 1, path);
    if (bytes.size() > largestFile) {
        throw KIVError(QStringLiteral("The PHP configuration is larger than 2 MB. Open it in an editor."));
    }
    return bytes;
}

QString backupPrefix(const QString &path)
{
    return lastPathComponent(path) + QStringLiteral(".kiv-backup-");
}

/// Keeps the newest `keptBackups` backups of `path`; older ones would pile up with every save
/// until the configuration snapshots refuse the folder. Best effort: a backup that cannot be
/// removed now is removed by a later save.
void pruneBackups(const QString &path)
{
    const QString folder = parentPath(path);
    const QString prefix = backupPrefix(path);
    struct Backup
    {
        QString path;
        std::int64_t modified = 0;
    };
    std::vector<Backup> backups;
    for (const QString &name : folderEntryNames(folder)) {
        if (!name.startsWith(prefix)) {
            continue;
        }
        const QString candidate = folder + QLatin1Char('/') + name;
        struct stat status = {};
        if (lstat(QFile::encodeName(candidate).constData(), &status) == 0 && S_ISREG(status.st_mode)) {
            backups.push_back({candidate, factsOf(status).modifiedNanoseconds});
        }
    }
    if (backups.size() <= static_cast<std::size_t>(keptBackups)) {
        return;
    }
    std::sort(backups.begin(), backups.end(),
              [](const Backup &a, const Backup &b) { return a.modified > b.modified; });
    for (std::size_t index = keptBackups; index < backups.size(); ++index) {
        unlink(QFile::encodeName(backups[index].path).constData());
    }
}

/// A new file beside `path` holding `bytes` with `permissions`; never replaces anything.
QString writeTemporary(const QString &path, const QByteArray &bytes, std::uint16_t permissions)
{
    const QString temporary = parentPath(path) + QStringLiteral("/.kiv-php-") +
                              QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
                              QStringLiteral(".ini");
    const FileDescriptor file(open(QFile::encodeName(temporary).constData(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.isOpen()) {
        FileCommit::throwSaveFailure(std::error_code(errno, std::generic_category()), path);
    }
    try {
        file.writeAll(bytes, temporary);
        if (fchmod(file.get(), permissions) != 0 || fsync(file.get()) != 0) {
            throwSystemError(errno, temporary);
        }
    } catch (const std::system_error &failed) {
        unlink(QFile::encodeName(temporary).constData());
        // The hidden temporary means nothing to whoever reads the message: the file being saved does.
        FileCommit::throwSaveFailure(failed.code(), path);
    } catch (...) {
        unlink(QFile::encodeName(temporary).constData());
        throw;
    }
    return temporary;
}

/// True when the file now at `path` is still exactly the one the snapshot read.
bool isUnchanged(const QString &path, const InspectorPHPSettingsSnapshot &snapshot)
{
    const FileFacts facts = statFacts(path);
    return boundedRead(path) == snapshot.data &&
           facts == FileFacts{snapshot.permissions, snapshot.modifiedNanoseconds, snapshot.fileNumber};
}

/// Puts `temporary` in place of the snapshot's file and keeps the replaced file as a backup.
/// The swap is one step; the file that came out must be the one the snapshot read, otherwise
/// someone wrote in the moment between the check and the swap and the swap is undone.
QString replaceKeepingBackup(const InspectorPHPSettingsSnapshot &snapshot, const QString &temporary)
{
    FileCommit::exchange(temporary, snapshot.path);
    if (!isUnchanged(temporary, snapshot)) {
        FileCommit::exchange(temporary, snapshot.path);
        throw KIVError(changedSinceOpened);
    }
    const QString backup = parentPath(snapshot.path) + QLatin1Char('/') + backupPrefix(snapshot.path) +
                           QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    FileCommit::renameNoReplace(temporary, backup);
    return backup;
}

} // namespace

InspectorPHPSettingsSnapshot load(const QString &path, const Values &effectiveValues,
                                  const std::map<InspectorPHPSetting, QString> &overriddenBy)
{
    const QString resolved = canonicalPath(path);
    const QByteArray bytes = boundedRead(resolved);
    const std::optional<QString> text = decodedUtf8(bytes);
    if (!text) {
        throw KIVError(QStringLiteral(
            "This php.ini file is not UTF-8 text. Open it in your editor to preserve its encoding."));
    }
    const FileFacts facts = statFacts(resolved);
    Values values = globalValues(*text);
    for (const auto &[setting, value] : effectiveValues) {
        values[setting] = value;
    }
    return InspectorPHPSettingsSnapshot{
        .path = resolved,
        .requestedPath = path,
        .data = bytes,
        .values = std::move(values),
        .overriddenBy = overriddenBy,
        .permissions = facts.permissions,
        .modifiedNanoseconds = facts.modifiedNanoseconds,
        .fileNumber = facts.fileNumber,
    };
}

std::optional<QString> save(const InspectorPHPSettingsSnapshot &snapshot, const Values &values,
                            const std::set<InspectorPHPSetting> &inheriting, bool explicitOverrides)
{
    Values remaining;
    for (const auto &[setting, value] : values) {
        const auto current = snapshot.values.find(setting);
        if (explicitOverrides || current == snapshot.values.end() || current->second != value) {
            remaining[setting] = value;
        }
    }
    for (const auto &[setting, value] : remaining) {
        if (const auto overriding = snapshot.overriddenBy.find(setting);
            overriding != snapshot.overriddenBy.end()) {
            throw KIVError(title(setting) + QStringLiteral(" is overridden by ") + overriding->second +
                           QStringLiteral(". Edit that file instead so PHP uses the change."));
        }
    }
    const std::optional<QString> text = decodedUtf8(snapshot.data);
    if (!text) {
        throw KIVError(QStringLiteral("The PHP configuration is not UTF-8 text."));
    }
    // The decoder drops a byte-order mark, as PHP skips it; the file keeps it.
    static const QByteArray byteOrderMark("\xEF\xBB\xBF");
    const QByteArray edited = (snapshot.data.startsWith(byteOrderMark) ? byteOrderMark : QByteArray()) +
                              editedText(removingOverrides(*text, inheriting), remaining).toUtf8();

    if (canonicalPath(snapshot.requestedPath) != snapshot.path) {
        throw KIVError(QStringLiteral("The php.ini link changed since it was opened. Reload before saving."));
    }
    if (!isUnchanged(snapshot.path, snapshot)) {
        throw KIVError(changedSinceOpened);
    }
    if (edited == snapshot.data) {
        return std::nullopt;
    }
    const QString temporary = writeTemporary(snapshot.path, edited, snapshot.permissions);
    QString backup;
    try {
        backup = replaceKeepingBackup(snapshot, temporary);
    } catch (...) {
        unlink(QFile::encodeName(temporary).constData());
        throw;
    }
    pruneBackups(snapshot.path);
    return backup;
}

namespace {

/// What PHP's command line reports about the files it loaded and the values in force.
struct ReportedSettings
{
    std::optional<QString> ini;
    QString scanned;
    Values values;
};

ReportedSettings reportedSettings(const QByteArray &output)
{
    return readChildOutputJson(output, QStringLiteral("PHP"), [](const nlohmann::json &json) {
        ReportedSettings reported;
        if (const nlohmann::json &ini = json.at("ini"); !ini.is_null()) {
            reported.ini = ini.get<QString>();
        }
        if (const nlohmann::json &scanned = json.at("scanned"); !scanned.is_null()) {
            reported.scanned = scanned.get<QString>();
        }
        for (const auto &[key, value] : json.at("values").items()) {
            const std::optional<InspectorPHPSetting> setting =
                inspectorPHPSettingFromRawValue(QString::fromStdString(key));
            if (setting && value.is_string()) {
                reported.values[*setting] = value.get<QString>();
            }
        }
        return reported;
    });
}

} // namespace

QCoro::Task<InspectorPHPSettingsSnapshot> read(QString executable, DataRoot root,
                                               PrebuiltPHPDownload::Configuration phpPackages,
                                               bool includingVersionOverrides, CancellationToken cancel)
{
    const PHPConfigurationProfile profile =
        co_await PHPConfiguration::prepare(executable, root, std::move(phpPackages), cancel);
    EnvironmentMap environment = profile.environment();
    if (!includingVersionOverrides) {
        environment[QStringLiteral("PHP_INI_SCAN_DIR")] =
            QStringList{profile.scanDirectory(), profile.extensionsDirectory(),
                        profile.globalSettingsDirectory()}
                .join(u':');
    }
    ProcessRunner::Request request{
        .executable = executable,
        .arguments = {QStringLiteral("-r"),
                      QStringLiteral(
                          "echo json_encode(['ini'=>php_ini_loaded_file()?:null,'scanned'=>php_ini_"
                          "scanned_files()?:null,'values'=>['memory_limit'=>ini_get('memory_limit'),"
                          "'upload_max_filesize'=>ini_get('upload_max_filesize'),'post_max_size'=>ini_"
                          "get('post_max_size')]]);")},
        .environment = std::move(environment),
        .timeout = readTimeout,
        .outputLimit = readOutputLimit,
    };
    const ProcessResult result = co_await ProcessRunner::run(std::move(request), cancel);
    result.requireSuccess();
    ReportedSettings reported = reportedSettings(result.stdout.toUtf8());
    if (!reported.ini || canonicalPath(*reported.ini) != canonicalPath(profile.iniPath())) {
        throw KIVError(QStringLiteral(
            "PHP did not load its KIV configuration. Refresh the runtime before editing settings."));
    }
    Values effective = std::move(reported.values);
    // The command line always runs without a time limit, so the value in force for requests
    // is the one the loaded files assign.
    QStringList loaded{*reported.ini};
    for (const QString &piece : reported.scanned.split(u',')) {
        const QString path = piece.trimmed();
        if (!path.isEmpty()) {
            loaded << path;
        }
    }
    QString executionTimeout = defaultExecutionTimeout;
    for (const QString &file : loaded) {
        const Values assigned =
            globalValues(decodedUtf8(PHPConfiguration::boundedData(file)).value_or(QString()));
        if (const auto found = assigned.find(InspectorPHPSetting::executionTimeout);
            found != assigned.end()) {
            executionTimeout = found->second;
        }
    }
    effective[InspectorPHPSetting::executionTimeout] = executionTimeout;
    co_return load(profile.settingsPath(), effective);
}

} // namespace InspectorPHPSettings
} // namespace kiv
