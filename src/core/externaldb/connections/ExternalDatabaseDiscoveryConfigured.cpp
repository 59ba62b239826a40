#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QStringDecoder>
#include <QUuid>
#include <QXmlStreamReader>

#include "core/externaldb/connections/ExternalDatabaseDiscovery.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/PerceivedText.h"
#include "core/foundation/TextTrim.h"

namespace kiv::ExternalDatabaseDiscovery {

using namespace Qt::StringLiterals;

namespace {

constexpr qint64 largestOptionFile = 128'000;

/// The significant settings of a configuration text as (key, value) pairs: comments dropped,
/// at most 4,096 non-empty lines read.
std::vector<QStringList> settingLines(const QString &text)
{
    std::vector<QStringList> result;
    int read = 0;
    for (const QString &raw : text.split(u'\n', Qt::SkipEmptyParts)) {
        if (++read > 4'096) {
            break;
        }
        const QString line = configurationLine(raw);
        QStringList pieces;
        const qsizetype equals = line.indexOf(u'=', 1);
        if (equals > 0) {
            pieces << line.left(equals).trimmed() << line.mid(equals + 1).trimmed();
        } else {
            pieces << line;
        }
        pieces.removeAll(QString());
        result.push_back(pieces);
    }
    return result;
}

bool isExecutable(const QString &path)
{
    return KIVPaths::isExecutableFile(path);
}

std::vector<ExternalDatabaseConnection> homebrewCandidates(const QString &prefix)
{
    std::vector<ExternalDatabaseConnection> result;
    static const QStringList mysqlFormulas = {u"mysql"_s, u"mysql@9.7"_s, u"mysql@8.4"_s, u"mysql@8.0"_s};
    static const QStringList mariadbFormulas = {u"mariadb"_s, u"mariadb@11.4"_s, u"mariadb@10.11"_s};
    const bool mysql = std::any_of(mysqlFormulas.begin(), mysqlFormulas.end(), [&](const QString &formula) {
        return isExecutable(prefix + u"/opt/"_s + formula + u"/bin/mysqld"_s);
    });
    const bool mariadb =
        std::any_of(mariadbFormulas.begin(), mariadbFormulas.end(), [&](const QString &formula) {
            return isExecutable(prefix + u"/opt/"_s + formula + u"/bin/mariadbd"_s);
        });
    if (mysql || mariadb) {
        const ServiceKind kind = mysql ? ServiceKind::mysql : ServiceKind::mariaDB;
        const QString text = boundedText(prefix + u"/etc/my.cnf"_s, largestOptionFile).value_or(QString());
        ExternalDatabaseConnection candidate = configuredConnection(kind, u"Homebrew"_s, mysqlOptions(text));
        for (const QString &formula : mysql ? mysqlFormulas : mariadbFormulas) {
            const QString program = prefix + u"/opt/"_s + formula + u"/bin/"_s + executableName(kind);
            if (isExecutable(program)) {
                if (QFileInfo::exists(prefix + u"/var/mysql"_s) ||
                    QFileInfo(prefix + u"/var/mysql"_s).isSymLink()) {
                    candidate.recoverySource =
                        ExternalDatabaseRecoverySource{prefix + u"/var/mysql"_s, program, {}};
                    candidate.versionHint = versionHint({canonicalPath(program)}, kind);
                }
                break;
            }
        }
        result.push_back(candidate);
    }
    for (const QString &folder : matchingDirectories(prefix + u"/var"_s, u"postgres"_s, 32)) {
        const QString name = lastPathComponent(folder);
        if (name != u"postgres"_s && name != u"postgresql"_s && !name.startsWith(u"postgresql@"_s)) {
            continue;
        }
        std::optional<ExternalDatabaseConnection> candidate = postgresConfiguration(folder, u"Homebrew"_s);
        if (!candidate) {
            continue;
        }
        for (const QString &program :
             {prefix + u"/opt/"_s + name + u"/bin/postgres"_s, prefix + u"/opt/postgresql/bin/postgres"_s}) {
            if (isExecutable(program)) {
                candidate->recoverySource = ExternalDatabaseRecoverySource{folder, program, {}};
                break;
            }
        }
        result.push_back(*candidate);
    }
    return result;
}

bool isPlainVersion(const QString &text)
{
    return !text.isEmpty() &&
           std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit() || c == u'.'; });
}

/// The system's own packages: one MySQL-family server configured under /etc/mysql, and one
/// PostgreSQL cluster per /etc/postgresql/<release>/<cluster>.
std::vector<ExternalDatabaseConnection> systemCandidates(const Places &places)
{
    std::vector<ExternalDatabaseConnection> result;
    if (!places.debianMySQL.isEmpty()) {
        const QString mariadbd = places.debianPrograms + u"/mariadbd"_s;
        const QString mysqld = places.debianPrograms + u"/mysqld"_s;
        const std::optional<QString> program = isExecutable(mariadbd) ? std::optional(mariadbd)
                                               : isExecutable(mysqld) ? std::optional(mysqld)
                                                                      : std::nullopt;
        if (program) {
            const ServiceKind kind = engine(canonicalPath(*program)).value_or(ServiceKind::mysql);
            // The main file only includes the folders of drop-in files, which are read in name order.
            QString text =
                boundedText(places.debianMySQL + u"/my.cnf"_s, largestOptionFile).value_or(QString());
            for (const QString &folder : {u"/conf.d"_s, u"/mariadb.conf.d"_s, u"/mysql.conf.d"_s}) {
                QStringList names =
                    QDir(places.debianMySQL + folder).entryList({u"*.cnf"_s}, QDir::Files, QDir::Name);
                for (const QString &name : names.mid(0, 64)) {
                    text += u'\n' + boundedText(places.debianMySQL + folder + u'/' + name, largestOptionFile)
                                        .value_or(QString());
                }
            }
            ExternalDatabaseConnection candidate = configuredConnection(kind, u"Local"_s, mysqlOptions(text));
            if (databaseDirectory(places.debianMySQLData, kind)) {
                candidate.recoverySource =
                    ExternalDatabaseRecoverySource{places.debianMySQLData, *program, {}};
            }
            result.push_back(candidate);
        }
    }
    for (const QString &release : matchingDirectories(places.debianPostgres, QString(), 32)) {
        const QString version = lastPathComponent(release);
        if (!isPlainVersion(version)) {
            continue;
        }
        for (const QString &cluster : matchingDirectories(release, QString(), 32)) {
            std::optional<ExternalDatabaseConnection> candidate = postgresConfiguration(cluster, u"Local"_s);
            if (!candidate) {
                continue;
            }
            candidate->versionHint = version;
            const QString data =
                places.debianPostgresData + u'/' + version + u'/' + lastPathComponent(cluster);
            const QString program = places.debianPostgresReleases + u'/' + version + u"/bin/postgres"_s;
            if (databaseDirectory(data, ServiceKind::postgresql) && isExecutable(program)) {
                candidate->recoverySource = ExternalDatabaseRecoverySource{data, program, {}};
            }
            result.push_back(*candidate);
        }
    }
    return result;
}

/// The dictionaries of an XML property list whose top level is an array: each entry's text and
/// number values by key (other values are kept as their kind's name, so they never parse as text).
std::optional<std::vector<std::map<QString, std::pair<QString, QString>>>>
propertyListEntries(const QByteArray &bytes)
{
    QXmlStreamReader reader(bytes);
    std::vector<std::map<QString, std::pair<QString, QString>>> entries;
    int depth = 0;
    QString key;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            const QString name = reader.name().toString();
            if (name == u"plist"_s) {
                continue;
            }
            ++depth;
            if (depth == 1 && name != u"array"_s) {
                return std::nullopt;
            }
            if (depth == 2) {
                if (name != u"dict"_s) {
                    return std::nullopt;
                }
                entries.emplace_back();
            } else if (depth == 3) {
                if (name == u"key"_s) {
                    key = reader.readElementText();
                    --depth;
                } else {
                    const QString value = (name == u"string"_s || name == u"integer"_s || name == u"real"_s)
                                              ? reader.readElementText(QXmlStreamReader::IncludeChildElements)
                                              : QString();
                    entries.back()[key] = {name, value};
                    if (name == u"string"_s || name == u"integer"_s || name == u"real"_s) {
                        --depth;
                    }
                }
            }
        } else if (reader.isEndElement() && reader.name() != u"plist"_s) {
            --depth;
        }
    }
    if (reader.hasError()) {
        return std::nullopt;
    }
    return entries;
}

std::optional<std::int64_t> metadataPort(const std::pair<QString, QString> &value)
{
    if (value.first == u"string"_s || value.first == u"integer"_s) {
        return validPort(value.second);
    }
    if (value.first == u"real"_s) {
        bool ok = false;
        const double number = value.second.toDouble(&ok);
        if (ok && number == static_cast<double>(static_cast<std::int64_t>(number))) {
            return validPort(QString::number(static_cast<std::int64_t>(number)));
        }
    }
    return std::nullopt;
}

/// The other tool's server program for the engine and version, in its shared services or its own
/// binaries, whose version does not contradict the recorded one.
std::optional<QString> ruruProgram(const QString &sharedServices, const QString &binaries, ServiceKind engine,
                                   const std::optional<QString> &version)
{
    const QString engineFolder = rawValue(engine);
    const QString program = executableName(engine);
    QStringList tries;
    if (version) {
        tries << sharedServices + u'/' + engineFolder + u'/' + *version + u"/bin/"_s + program
              << sharedServices + u'/' + engineFolder + u'/' + *version + u'/' + program
              << binaries + u'/' + engineFolder + u'-' + *version + u"/bin/"_s + program
              << binaries + u'/' + engineFolder + u'/' + *version + u"/bin/"_s + program
              << binaries + u'/' + engineFolder + u'-' + *version + u'/' + program;
    }
    tries << binaries + u'/' + program;
    for (const QString &path : tries) {
        if (!isExecutable(path)) {
            continue;
        }
        if (version) {
            const std::optional<QString> hint = versionHint({canonicalPath(path)}, engine);
            if (hint && !compatibleVersionHints(*version, *hint)) {
                continue;
            }
        }
        return path;
    }
    return std::nullopt;
}

} // namespace

std::vector<ExternalDatabaseConnection>
ruruCandidates(const QByteArray &bytes, const std::optional<QString> &home, const QString &sharedServices)
{
    std::vector<ExternalDatabaseConnection> result;
    if (bytes.size() > 512'000) {
        return result;
    }
    const auto entries = propertyListEntries(bytes);
    if (!entries) {
        return result;
    }
    int examined = 0;
    for (const auto &entry : *entries) {
        if (++examined > 128) {
            break;
        }
        const auto text = [&entry](const QString &key) -> std::optional<QString> {
            const auto found = entry.find(key);
            if (found == entry.end() || found->second.first != u"string"_s) {
                return std::nullopt;
            }
            return found->second.second;
        };
        const std::optional<QString> type = text(u"type"_s);
        const std::optional<ServiceKind> kind = type ? engineName(*type) : std::nullopt;
        const auto portValue = entry.find(u"port"_s);
        const std::optional<std::int64_t> port =
            portValue == entry.end() ? std::nullopt : metadataPort(portValue->second);
        if (!kind || !port) {
            continue;
        }
        // A plain copy: GCC cannot follow the optional through the loops below and warns.
        const ServiceKind engine = *kind;
        const bool postgres = engine == ServiceKind::postgresql;
        const std::optional<QString> version = cleanVersion(text(u"version"_s));
        ExternalDatabaseConnection candidate{
            .id = QUuid::createUuid(),
            .name = cleanLabel(text(u"name"_s)).value_or(u"Ruru "_s + title(engine)),
            .kind = engine,
            .host = u"127.0.0.1"_s,
            .port = *port,
            .socketPath = std::nullopt,
            .username = u"root"_s,
            .database = postgres ? u"postgres"_s : QString(),
            .owner = u"Ruru"_s,
            .versionHint = version,
            .recoverySource = std::nullopt,
        };
        const std::optional<QString> id = text(u"id"_s);
        if (home && id && !QUuid::fromString(*id).isNull()) {
            const QString ruru = *home + u"/Library/Application Support/Ruru"_s;
            const QString binaries = ruru + u"/bin"_s;
            const std::optional<QString> executable = ruruProgram(sharedServices, binaries, engine, version);
            const std::optional<QString> data =
                databaseDirectory(ruru + u"/config/services/"_s + *id, engine);
            if (executable && data) {
                candidate.recoverySource = ExternalDatabaseRecoverySource{*data, *executable, std::nullopt};
            }
        }
        result.push_back(candidate);
    }
    return result;
}

std::vector<ExternalDatabaseConnection> configuredCandidates(const Places &places)
{
    std::vector<ExternalDatabaseConnection> result;
    if (const std::optional<QByteArray> list = boundedData(
            places.home + u"/Library/Application Support/Ruru/config/services.plist"_s, 512'000)) {
        result = ruruCandidates(*list, places.home, places.ruruSharedServices);
    }
    for (const QString &prefix : places.homebrewPrefixes) {
        for (ExternalDatabaseConnection &candidate : homebrewCandidates(prefix)) {
            result.push_back(std::move(candidate));
        }
    }
    for (const QString &folder :
         matchingDirectories(places.home + u"/Library/Application Support/Postgres"_s, u"var-"_s, 32)) {
        std::optional<ExternalDatabaseConnection> candidate =
            postgresConfiguration(folder, u"Postgres.app"_s);
        if (!candidate) {
            continue;
        }
        const QString version =
            boundedText(folder + u"/PG_VERSION"_s, largestOptionFile).value_or(QString()).trimmed();
        const QString program =
            u"/Applications/Postgres.app/Contents/Versions/"_s + version + u"/bin/postgres"_s;
        if (isPlainVersion(version) && isExecutable(program)) {
            candidate->recoverySource = ExternalDatabaseRecoverySource{folder, program, {}};
        }
        result.push_back(*candidate);
    }
    if (!places.mamp.isEmpty() && isExecutable(places.mamp + u"/Library/bin/mysqld"_s)) {
        const QString text =
            boundedText(places.mamp + u"/conf/my.cnf"_s, largestOptionFile).value_or(QString());
        ServerOptions options = mysqlOptions(text);
        if (!options.port) {
            options.port = 8889;
        }
        result.push_back(configuredConnection(ServiceKind::mysql, u"MAMP"_s, options));
    }
    for (ExternalDatabaseConnection &candidate : systemCandidates(places)) {
        result.push_back(std::move(candidate));
    }
    return result;
}

std::optional<ExternalDatabaseConnection> postgresConfiguration(const QString &directory,
                                                                const QString &owner)
{
    const std::optional<QString> main = boundedText(directory + u"/postgresql.conf"_s, largestOptionFile);
    if (!main) {
        return std::nullopt;
    }
    const QString automatic =
        boundedText(directory + u"/postgresql.auto.conf"_s, largestOptionFile).value_or(QString());
    ExternalDatabaseConnection candidate =
        configuredConnection(ServiceKind::postgresql, owner, postgresOptions(*main + u'\n' + automatic));
    candidate.versionHint = versionHint({directory}, ServiceKind::postgresql);
    return candidate;
}

ExternalDatabaseConnection configuredConnection(ServiceKind kind, const QString &owner,
                                                const ServerOptions &options)
{
    const bool postgres = kind == ServiceKind::postgresql;
    return ExternalDatabaseConnection{
        .id = QUuid::createUuid(),
        .name = owner + u' ' + title(kind),
        .kind = kind,
        .host = options.host.value_or(u"127.0.0.1"_s),
        .port = options.port.value_or(postgres ? 5432 : 3306),
        .socketPath = options.socketOnly ? options.socket : std::nullopt,
        .username = postgres ? currentLoginName() : u"root"_s,
        .database = postgres ? u"postgres"_s : QString(),
        .owner = owner,
        .versionHint = std::nullopt,
        .recoverySource = std::nullopt,
    };
}

ServerOptions mysqlOptions(const QString &text)
{
    static const QStringList sections = {u"mysqld"_s, u"server"_s, u"mariadb"_s, u"mariadbd"_s};
    ServerOptions options;
    QString section;
    for (const QStringList &pieces : settingLines(text)) {
        if (pieces.isEmpty()) {
            continue;
        }
        const QString &first = pieces.front();
        if (pieces.size() == 1 && first.startsWith(u'[') && first.endsWith(u']')) {
            section = first.mid(1, first.size() - 2).toLower();
            continue;
        }
        if (!sections.contains(section)) {
            continue;
        }
        const QString key = first.toLower().replace(u'_', u'-');
        const QString value = pieces.size() > 1 ? unquote(pieces[1]) : QString();
        if (key == u"port"_s) {
            options.port = validPort(value);
        } else if (key == u"socket"_s) {
            if (value.startsWith(u'/') && value.size() <= 1'023) {
                options.socket = value;
            }
        } else if (key == u"bind-address"_s) {
            options.host = localHost(value);
        } else if (key == u"skip-networking"_s) {
            const QString lower = value.toLower();
            options.socketOnly = lower != u"0"_s && lower != u"off"_s && lower != u"false"_s;
        }
    }
    return options;
}

ServerOptions postgresOptions(const QString &text)
{
    ServerOptions options;
    const auto entries = [](const QString &value) {
        QStringList result;
        for (const QString &entry : value.split(u',')) {
            if (const QString trimmed = trimmedHorizontally(entry); !trimmed.isEmpty()) {
                result << trimmed;
            }
        }
        return result;
    };
    for (const QStringList &pieces : settingLines(text)) {
        if (pieces.size() != 2) {
            continue;
        }
        const QString key = pieces[0].toLower();
        const QString value = unquote(pieces[1]);
        if (key == u"port"_s) {
            options.port = validPort(value);
        } else if (key == u"listen_addresses"_s) {
            options.socketOnly = value.isEmpty();
            options.host.reset();
            for (const QString &entry : entries(value)) {
                if ((options.host = localHost(entry))) {
                    break;
                }
            }
        } else if (key == u"unix_socket_directories"_s) {
            options.socket.reset();
            for (const QString &entry : entries(value)) {
                if (entry.startsWith(u'/') && entry.size() < 1'024) {
                    options.socket = entry;
                    break;
                }
            }
        }
    }
    return options;
}

QString configurationLine(const QString &line)
{
    QString result;
    std::optional<QChar> quote;
    for (qsizetype index = 0; index < line.size(); ++index) {
        const QChar character = line[index];
        if (character == u'\\' && index + 1 < line.size()) {
            result += character;
            result += line[++index];
            continue;
        }
        if (quote) {
            if (character == *quote) {
                quote.reset();
            }
        } else if (character == u'\'' || character == u'"') {
            quote = character;
        } else if (character == u'#' || character == u';') {
            break;
        }
        result += character;
    }
    return trimmedHorizontally(result);
}

QString unquote(const QString &text)
{
    if (text.size() >= 2 && (text.front() == u'"' || text.front() == u'\'') && text.back() == text.front()) {
        return text.mid(1, text.size() - 2);
    }
    return text;
}

std::optional<QString> localHost(const QString &address)
{
    const QString lower = address.toLower();
    if (lower == u"*"_s || lower == u"0.0.0.0"_s || lower == u"localhost"_s || lower == u"127.0.0.1"_s) {
        return u"127.0.0.1"_s;
    }
    if (lower == u"::"_s || lower == u"::1"_s) {
        return u"::1"_s;
    }
    return std::nullopt;
}

std::optional<std::int64_t> validPort(const QString &text)
{
    QString digits = text;
    if (digits.startsWith(u'+') || digits.startsWith(u'-')) {
        digits = digits.mid(1);
    }
    if (digits.isEmpty() ||
        !std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; })) {
        return std::nullopt;
    }
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    if (!ok || value < 1 || value > 65'535) {
        return std::nullopt;
    }
    return value;
}

std::optional<QString> cleanLabel(const std::optional<QString> &text)
{
    if (!text) {
        return std::nullopt;
    }
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty() || PerceivedText::length(trimmed) > 80 ||
        PerceivedText::hasControlCharacter(trimmed)) {
        return std::nullopt;
    }
    return trimmed;
}

std::optional<QString> cleanVersion(const std::optional<QString> &text)
{
    if (!text || text->isEmpty() || text->size() > 40 || !text->front().isDigit() ||
        text->front().unicode() > 127) {
        return std::nullopt;
    }
    for (const QChar c : *text) {
        const bool allowed = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                             (c >= u'0' && c <= u'9') || c == u'.' || c == u'-' || c == u'_';
        if (!allowed) {
            return std::nullopt;
        }
    }
    return *text;
}

std::optional<ServiceKind> engineName(const QString &name)
{
    const QString lower = name.toLower();
    if (lower == u"mysql"_s || lower == u"mysql-server"_s) {
        return ServiceKind::mysql;
    }
    if (lower == u"mariadb"_s) {
        return ServiceKind::mariaDB;
    }
    if (lower == u"postgres"_s || lower == u"postgresql"_s) {
        return ServiceKind::postgresql;
    }
    return std::nullopt;
}

std::optional<ServiceKind> engine(const QString &executable)
{
    const QString name = lastPathComponent(executable).toLower();
    if (name == u"postgres"_s || name == u"postmaster"_s) {
        return ServiceKind::postgresql;
    }
    if (name == u"mariadbd"_s) {
        return ServiceKind::mariaDB;
    }
    if (name == u"mysqld"_s) {
        return executable.toLower().contains(u"mariadb"_s) ? ServiceKind::mariaDB : ServiceKind::mysql;
    }
    return std::nullopt;
}

std::optional<QString> versionHint(const QStringList &paths, ServiceKind kind)
{
    for (const QString &path : paths) {
        QStringList components = path.split(u'/', Qt::SkipEmptyParts);
        if (path.startsWith(u'/')) {
            components.prepend(u"/"_s);
        }
        for (qsizetype index = 0; index < components.size(); ++index) {
            const QString &component = components[index];
            std::optional<QString> found;
            if (kind == ServiceKind::postgresql && component.startsWith(u"postgresql@"_s)) {
                found = cleanVersion(component.mid(11));
            } else if (kind == ServiceKind::postgresql && component.startsWith(u"var-"_s)) {
                found = cleanVersion(component.mid(4));
            }
            if (!found && component == u"Versions"_s && index + 1 < components.size()) {
                found = cleanVersion(components[index + 1]);
            }
            if (!found && component == u"Cellar"_s && index + 2 < components.size()) {
                found = cleanVersion(components[index + 2]);
            }
            if (!found && component == u"services"_s && index + 2 < components.size() &&
                engineName(components[index + 1]) == kind) {
                found = cleanVersion(components[index + 2]);
            }
            if (found) {
                return found;
            }
        }
    }
    return std::nullopt;
}

bool compatibleVersionHints(const QString &a, const QString &b)
{
    const auto release = [](const QString &text) {
        const qsizetype underscore = text.lastIndexOf(u'_');
        if (underscore < 0) {
            return text;
        }
        const QString revision = text.mid(underscore + 1);
        const QString before = text.left(underscore);
        const auto digits = [](const QString &piece) {
            return !piece.isEmpty() &&
                   std::all_of(piece.begin(), piece.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
        };
        const QStringList pieces = before.split(u'.');
        if (digits(revision) && std::all_of(pieces.begin(), pieces.end(), digits)) {
            return before;
        }
        return text;
    };
    const QStringList left = release(a).split(u'.', Qt::SkipEmptyParts);
    const QStringList right = release(b).split(u'.', Qt::SkipEmptyParts);
    for (qsizetype index = 0; index < std::min(left.size(), right.size()); ++index) {
        if (left[index] != right[index]) {
            return false;
        }
    }
    return true;
}

std::optional<QString> databaseDirectory(const QString &folder, ServiceKind kind)
{
    for (const QString &candidate : {folder, folder + u"/data"_s}) {
        struct stat status = {};
        const QString marker =
            candidate + (kind == ServiceKind::postgresql ? u"/PG_VERSION"_s : u"/ibdata1"_s);
        if (::lstat(QFile::encodeName(marker).constData(), &status) != 0 || !S_ISREG(status.st_mode)) {
            continue;
        }
        if (kind != ServiceKind::postgresql) {
            return candidate;
        }
        const QString version = boundedText(marker, 32).value_or(QString()).trimmed();
        if (isPlainVersion(version)) {
            return candidate;
        }
    }
    return std::nullopt;
}

QStringList matchingDirectories(const QString &folder, const QString &prefix, int limit)
{
    QStringList result;
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo &entry : entries) {
        if (entry.fileName().startsWith(prefix) && entry.isDir()) {
            result << entry.filePath();
        }
    }
    std::sort(result.begin(), result.end());
    return result.mid(0, limit);
}

std::optional<QByteArray> boundedData(const QString &path, qint64 limit)
{
    const FileDescriptor file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status = {};
    if (!file.isOpen() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size < 0 || status.st_size > limit) {
        return std::nullopt;
    }
    QByteArray data;
    char buffer[8'192];
    for (;;) {
        const qint64 wanted = std::min<qint64>(sizeof buffer, limit + 1 - data.size());
        const ssize_t count = ::read(file.get(), buffer, wanted);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return std::nullopt;
        }
        if (count == 0) {
            return data;
        }
        data.append(buffer, count);
        if (data.size() > limit) {
            return std::nullopt;
        }
    }
}

std::optional<QString> boundedText(const QString &path, qint64 limit)
{
    const std::optional<QByteArray> bytes = boundedData(path, limit);
    if (!bytes) {
        return std::nullopt;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(*bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

} // namespace kiv::ExternalDatabaseDiscovery
