#include "core/externaldb/connections/ExternalDatabasePostgresAuthPolicy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <nlohmann/json.hpp>

#include "core/externaldb/connections/ExternalDatabaseBuiltInAccounts.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/PerceivedText.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace {

constexpr qint64 largestFile = 1'048'576;

[[noreturn]] void refuse(const QString &sentence)
{
    throw KIVError(sentence + u" KIV has left the original installation unchanged."_s);
}

/// A bounded read of one file that must not change while it is read.
QString readStable(const QString &path)
{
    const FileDescriptor file(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file.isOpen()) {
        refuse(u"KIV could not read the original PostgreSQL authentication configuration."_s);
    }
    struct stat first = {};
    if (::fstat(file.get(), &first) != 0 || !S_ISREG(first.st_mode) || first.st_size > largestFile) {
        refuse(u"The original authentication configuration is not a readable regular file."_s);
    }
    QByteArray data;
    char buffer[8'192];
    while (data.size() < largestFile + 1) {
        const ssize_t count =
            ::read(file.get(), buffer, std::min<qint64>(sizeof buffer, largestFile + 1 - data.size()));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            refuse(u"The original authentication configuration could not be read."_s);
        }
        if (count == 0) {
            break;
        }
        data.append(buffer, count);
    }
    struct stat second = {};
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(data);
    if (::fstat(file.get(), &second) != 0 || data.size() != first.st_size || data.size() != second.st_size ||
        first.st_mtim.tv_sec != second.st_mtim.tv_sec || first.st_mtim.tv_nsec != second.st_mtim.tv_nsec ||
        decoder.hasError() || text.contains(QChar(0))) {
        refuse(u"The original authentication configuration changed while being read."_s);
    }
    return text;
}

/// A settings line without its comment; single quotes protect a "#".
QString configLine(const QString &line)
{
    bool quoted = false;
    for (qsizetype index = 0; index < line.size(); ++index) {
        if (line[index] == u'\'') {
            quoted = !quoted;
        } else if (line[index] == u'#' && !quoted) {
            return line.left(index);
        }
    }
    if (quoted) {
        refuse(u"A PostgreSQL configuration string could not be read safely."_s);
    }
    return line;
}

std::optional<QByteArray> ipBytes(const QString &text)
{
    const QByteArray ascii = text.toLatin1();
    unsigned char buffer[16];
    if (::inet_pton(AF_INET, ascii.constData(), buffer) == 1) {
        return QByteArray(reinterpret_cast<const char *>(buffer), 4);
    }
    if (::inet_pton(AF_INET6, ascii.constData(), buffer) == 1) {
        return QByteArray(reinterpret_cast<const char *>(buffer), 16);
    }
    return std::nullopt;
}

QString unquotedName(const QString &item)
{
    if (item.size() >= 2 && item.startsWith(u'"') && item.endsWith(u'"')) {
        return item.mid(1, item.size() - 2).replace(u"\"\""_s, u"\""_s);
    }
    return item;
}

void validateDatabaseSelector(const QString &field)
{
    for (const QString &item : ExternalDatabasePostgresAuthPolicy::tokenize(field, true)) {
        if (item.startsWith(u'@') || item.startsWith(u'/')) {
            refuse(u"Included or regular-expression database selectors need a manual migration."_s);
        }
    }
}

QString expandedUsers(const QString &field, const std::set<QString> &known, const QString &allUsers)
{
    QStringList kept;
    for (const QString &item : ExternalDatabasePostgresAuthPolicy::tokenize(field, true)) {
        if (item == u"all"_s) {
            kept << allUsers;
        } else if (item.startsWith(u'+')) {
            const QString name = unquotedName(item.mid(1));
            if (known.contains(name) || ExternalDatabaseBuiltInAccounts::isBuiltInPostgresRole(name)) {
                kept << item;
            }
        } else if (item.startsWith(u'@') || item.startsWith(u'/')) {
            refuse(u"Included or regular-expression user selectors need a manual migration."_s);
        } else if (known.contains(unquotedName(item))) {
            kept << item;
        }
    }
    return kept.join(u',');
}

QString quotedName(const QString &name)
{
    QString inner = name;
    return u'"' + inner.replace(u"\""_s, u"\"\""_s) + u'"';
}

} // namespace

QStringList ExternalDatabasePostgresAuthPolicy::tokenize(const QString &text, bool commas)
{
    QStringList words;
    QString word;
    bool quoted = false;
    for (const QChar character : text) {
        if (character == u'"') {
            quoted = !quoted;
            word += character;
            continue;
        }
        if (quoted) {
            word += character;
            continue;
        }
        if (character == u'#') {
            break;
        }
        const bool separator = commas ? character == u',' : character.isSpace();
        if (separator) {
            if (!word.isEmpty()) {
                words << word;
                word.clear();
            } else if (commas) {
                refuse(u"An authentication selector is empty."_s);
            }
            continue;
        }
        word += character;
    }
    if (quoted) {
        refuse(u"An authentication selector has an unterminated quote."_s);
    }
    if (!word.isEmpty()) {
        words << word;
    } else if (commas && !text.isEmpty()) {
        refuse(u"An authentication selector is empty."_s);
    }
    return words;
}

QStringList ExternalDatabasePostgresAuthPolicy::localAddresses(const QString &address,
                                                               const std::optional<QString> &netmask)
{
    if (address == u"all"_s && !netmask) {
        return {u"127.0.0.1/32"_s, u"::1/128"_s};
    }
    const QStringList pieces = address.split(u'/');
    const std::optional<QByteArray> bytes = ipBytes(pieces.front());
    if (pieces.size() > 2 || !bytes) {
        refuse(u"Hostname or interface-based address rules need a manual migration."_s);
    }
    QByteArray mask(bytes->size(), '\0');
    if (netmask) {
        const std::optional<QByteArray> maskBytes = ipBytes(*netmask);
        if (pieces.size() != 1 || !maskBytes || maskBytes->size() != bytes->size()) {
            refuse(u"An authentication netmask could not be verified."_s);
        }
        mask = *maskBytes;
    } else {
        const int width = static_cast<int>(bytes->size()) * 8;
        int length = width;
        if (pieces.size() == 2) {
            bool ok = false;
            const QString text = pieces[1];
            length = text.toInt(&ok);
            if (text.isEmpty() || !ok ||
                !std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); }) || length < 0 ||
                length > width) {
                refuse(u"An authentication network could not be verified."_s);
            }
        }
        for (int bit = 0; bit < length; ++bit) {
            mask[bit / 8] = static_cast<char>(mask[bit / 8] | (0x80 >> (bit % 8)));
        }
    }
    const bool v4 = bytes->size() == 4;
    const QByteArray loopback = *ipBytes(v4 ? u"127.0.0.1"_s : u"::1"_s);
    for (qsizetype index = 0; index < bytes->size(); ++index) {
        if ((mask[index] & ((*bytes)[index] ^ loopback[index])) != 0) {
            return {};
        }
    }
    return {v4 ? u"127.0.0.1/32"_s : u"::1/128"_s};
}

namespace {

void requireImportable(const QString &text, const QStringList &roles)
{
    const bool rolesValid =
        !roles.isEmpty() && roles.size() <= 10'000 &&
        std::all_of(roles.begin(), roles.end(), [](const QString &role) {
            const qsizetype bytes = role.toUtf8().size();
            return bytes >= 1 && bytes <= 255 && !PerceivedText::hasControlCharacter(role);
        });
    if (text.toUtf8().size() > largestFile || !rolesValid) {
        refuse(u"The imported PostgreSQL identities could not be verified."_s);
    }
}

/// The roles quoted and comma-separated in code point order, which "all" stands for.
QString quotedRoles(const std::set<QString> &known)
{
    QStringList sorted;
    for (const QString &role : known) {
        sorted << role;
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const QString &a, const QString &b) { return a.toUcs4() < b.toUcs4(); });
    QStringList quoted;
    for (const QString &role : sorted) {
        quoted << quotedName(role);
    }
    return quoted.join(u',');
}

} // namespace

ExternalDatabasePostgresAuthPolicy ExternalDatabasePostgresAuthPolicy::parse(const QString &text,
                                                                             const QStringList &roles)
{
    requireImportable(text, roles);
    const std::set<QString> known(roles.begin(), roles.end());
    const QString allUsers = quotedRoles(known);
    static const QStringList methods = {u"trust"_s, u"reject"_s, u"md5"_s, u"scram-sha-256"_s};
    static const QStringList hostTypes = {u"host"_s, u"hostnossl"_s, u"hostssl"_s, u"hostgssenc"_s,
                                          u"hostnogssenc"_s};
    ExternalDatabasePostgresAuthPolicy policy;
    qint64 budget = 0;
    QString normalized = text;
    normalized.replace(u"\r\n"_s, u"\n\n"_s).replace(u'\r', u'\n');
    for (const QString &line : normalized.split(u'\n')) {
        if (line.endsWith(u'\\')) {
            refuse(u"Line continuations need a manual authentication review."_s);
        }
        const QStringList words = tokenize(line, false);
        if (words.isEmpty()) {
            continue;
        }
        if (words.front().startsWith(u"include"_s)) {
            refuse(u"Included authentication files need a manual migration."_s);
        }
        const QString &type = words.front();
        QString method;
        QStringList covered;
        if (type == u"local"_s && words.size() >= 4) {
            method = words[3];
        } else if (hostTypes.contains(type) && words.size() >= 5) {
            std::optional<QString> netmask;
            if (words.size() >= 6 && ipBytes(words[4])) {
                netmask = words[4];
                method = words[5];
            } else {
                method = words[4];
            }
            covered = localAddresses(words[3], netmask);
            if (covered.isEmpty()) {
                continue;
            }
            if (type != u"host"_s && type != u"hostnossl"_s) {
                refuse(u"Local SSL or GSS authentication needs a manual migration."_s);
            }
        } else {
            refuse(u"An authentication rule could not be represented safely."_s);
        }
        if (words.back() != method || !methods.contains(method)) {
            refuse(u"Local authentication methods or options require a manual migration."_s);
        }
        validateDatabaseSelector(words[1]);
        const QString users = expandedUsers(words[2], known, allUsers);
        if (users.isEmpty()) {
            continue;
        }
        const QString prefix = type + u' ' + words[1] + u' ' + users;
        const qint64 cost = (prefix.toUtf8().size() + method.toUtf8().size() + 32) *
                            (type == u"local"_s ? 1 : covered.size());
        budget += cost;
        if (type == u"local"_s) {
            policy.rules << prefix + u' ' + method;
        } else {
            for (const QString &address : covered) {
                policy.rules << prefix + u' ' + address + u' ' + method;
            }
        }
        if (policy.rules.size() > 20'000 || budget > 8'388'608) {
            refuse(u"The authentication policy is too large for automatic migration."_s);
        }
    }
    return policy;
}

namespace {

/// The configuration and authentication files the server's recorded command line names.
struct CommandLineFiles
{
    std::optional<QString> settings;
    std::optional<QString> hba;
};

CommandLineFiles commandLineFiles(const QString &dataDirectory)
{
    CommandLineFiles given;
    if (!QFileInfo::exists(dataDirectory + u"/postmaster.opts"_s)) {
        return given;
    }
    QStringList words = ExternalDatabasePostgresAuthPolicy::tokenize(
        readStable(dataDirectory + u"/postmaster.opts"_s), false);
    for (QString &word : words) {
        if (word.size() >= 2 && word.startsWith(u'"') && word.endsWith(u'"')) {
            word = word.mid(1, word.size() - 2).replace(u"\"\""_s, u"\""_s);
        }
    }
    const auto namesFile = [](const QString &word) {
        return word.contains(u"config_file"_s) || word.contains(u"hba_file"_s) ||
               word.contains(u"config-file"_s) || word.contains(u"hba-file"_s);
    };
    for (qsizetype index = 1; index < words.size(); ++index) {
        const QString &word = words[index];
        QString introducer = word;
        std::optional<QString> setting;
        if (word == u"-c"_s) {
            if (index + 1 >= words.size()) {
                refuse(u"The original PostgreSQL command could not be read safely."_s);
            }
            setting = words[++index];
        } else if ((word.size() > 2 && word.startsWith(u"-c"_s)) || word.startsWith(u"--"_s)) {
            setting = word.mid(2);
        }
        if (!setting || !setting->contains(u'=')) {
            if (namesFile(introducer)) {
                refuse(u"The original authentication command could not be read safely."_s);
            }
            continue;
        }
        const QString name = setting->left(setting->indexOf(u'=')).replace(u'-', u'_');
        const QString value = setting->mid(setting->indexOf(u'=') + 1);
        if (name != u"config_file"_s && name != u"hba_file"_s) {
            continue;
        }
        if (!value.startsWith(u'/') || value.contains(u'\\') || value.contains(u'"') ||
            PerceivedText::hasControlCharacter(value)) {
            refuse(u"Relative or ambiguous command-line authentication paths need a manual migration."_s);
        }
        if (name == u"config_file"_s) {
            given.settings = value;
        } else {
            given.hba = value;
        }
    }
    return given;
}

/// The last authentication file the settings files name; refuses settings that include others.
std::optional<QString> settingsHBA(const QStringList &files)
{
    std::optional<QString> setting;
    for (const QString &file : files) {
        QString text = readStable(file);
        text.replace(u'\r', u'\n');
        for (const QString &raw : text.split(u'\n')) {
            const QString line = configLine(raw).trimmed();
            if (line.isEmpty()) {
                continue;
            }
            qsizetype end = 0;
            while (end < line.size() && (line[end].isLetter() || line[end] == u'_')) {
                ++end;
            }
            const QString name = line.left(end).toLower();
            if (name == u"include"_s || name == u"include_if_exists"_s || name == u"include_dir"_s) {
                refuse(u"Included PostgreSQL settings need a manual authentication review."_s);
            }
            if (name != u"hba_file"_s) {
                continue;
            }
            QString rest = line.mid(end).trimmed();
            if (rest.startsWith(u'=')) {
                rest = rest.mid(1).trimmed();
            }
            if (rest.size() < 2 || !rest.startsWith(u'\'') || !rest.endsWith(u'\'') || rest.contains(u'\\')) {
                refuse(u"The source authentication path could not be verified."_s);
            }
            const QString value = rest.mid(1, rest.size() - 2).replace(u"''"_s, u"'"_s);
            if (value.isEmpty() || value.toUtf8().size() > 4'096) {
                refuse(u"The source authentication path could not be verified."_s);
            }
            setting = value;
        }
    }
    return setting;
}

} // namespace

QString ExternalDatabasePostgresAuthPolicy::sourceHBA(const QString &dataDirectory)
{
    const CommandLineFiles given = commandLineFiles(dataDirectory);
    QStringList files = {given.settings.value_or(dataDirectory + u"/postgresql.conf"_s)};
    if (QFileInfo::exists(dataDirectory + u"/postgresql.auto.conf"_s)) {
        files << dataDirectory + u"/postgresql.auto.conf"_s;
    }
    const QString setting = settingsHBA(files).value_or(u"pg_hba.conf"_s);
    if (given.hba) {
        return *given.hba;
    }
    return setting.startsWith(u'/') ? setting : dataDirectory + u'/' + setting;
}

QCoro::Task<ExternalDatabasePostgresAuthPolicy>
ExternalDatabasePostgresAuthPolicy::inspect(ExternalDatabaseConnection connection, QStringList roles,
                                            ExternalDatabaseClient::Context context, QString password,
                                            std::optional<ExternalDatabaseClient::VerifiedRuntime> runtime,
                                            CancellationToken cancel)
{
    QString file;
    if (connection.recoverySource && connection.recoverySource->snapshotFingerprint) {
        file = sourceHBA(connection.recoverySource->dataDirectory);
    } else {
        const QStringList options = {u"--tuples-only"_s, u"--no-align"_s, u"--field-separator=\t"_s,
                                     u"--set=ON_ERROR_STOP=1"_s};
        QCoro::Task<ProcessResult> asking = ExternalDatabaseClient::invoke(
            ExternalDatabaseClient::mainTool(connection.kind), connection, password, context, options,
            QByteArray("SHOW hba_file;\n"), 30, runtime, cancel);
        const ProcessResult result = co_await std::move(asking);
        result.requireSuccess();
        file = result.stdout.trimmed();
        if (!file.startsWith(u'/') || file.contains(u'\n')) {
            refuse(u"The source authentication file could not be located."_s);
        }
    }
    co_return parse(readStable(file), roles);
}

QString ExternalDatabasePostgresAuthPolicy::contents(const QString &managedUsername) const
{
    // The registry writes the same file when it starts a migration destination: one text for both.
    return PostgresAuthPolicy{rules}.contents(managedUsername);
}

void to_json(nlohmann::json &json, const ExternalDatabasePostgresAuthPolicy &policy)
{
    json = nlohmann::json::object();
    json["rules"] = nlohmann::json::array();
    for (const QString &rule : policy.rules) {
        json["rules"].push_back(rule);
    }
}

void from_json(const nlohmann::json &json, ExternalDatabasePostgresAuthPolicy &policy)
{
    policy.rules.clear();
    for (const nlohmann::json &rule : json.at("rules")) {
        policy.rules << rule.get<QString>();
    }
}

} // namespace kiv
