#include "platform/servicemanagement/SystemdHelperUnits.h"

#include <unistd.h>

#include <algorithm>
#include <map>

#include <QFileInfo>

#include "platform/servicemanagement/RootOnlyPath.h"

namespace kiv {

namespace {

struct SocketSpec
{
    const char *suffix;
    const char *descriptorName;
    const char *listen;
    const char *address;
    const char *what;
};

// The descriptor names are the ones the helper takes its listeners by.
constexpr SocketSpec socketSpecs[] = {
    {"-http.socket", "HTTP", "ListenStream", "127.0.0.1:80", "HTTP on port 80"},
    {"-https.socket", "HTTPS", "ListenStream", "127.0.0.1:443", "HTTPS on port 443"},
    {"-dns-tcp.socket", "DNSTCP", "ListenStream", "127.0.0.1:53", "DNS over TCP on port 53"},
    {"-dns-udp.socket", "DNSUDP", "ListenDatagram", "127.0.0.1:53", "DNS over UDP on port 53"},
};

/// `Key=value` lines of `systemctl show`; the first value of a key wins.
std::map<QString, QString> properties(const QString &output)
{
    std::map<QString, QString> values;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals > 0) {
            values.try_emplace(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
        }
    }
    return values;
}

/// `path` as the program word of a unit's command line: quoted, with the quoting's own escapes
/// and systemd's specifier character doubled, so spaces and `%` stay literal. systemd expands
/// variables only in the arguments, never in the program's path, so a `$` there stays single.
QString programWord(const QString &path)
{
    QString word = QStringLiteral("\"");
    for (const QChar character : path) {
        if (character == QLatin1Char('\\') || character == QLatin1Char('"')) {
            word += QLatin1Char('\\');
        } else if (character == QLatin1Char('%')) {
            word += character;
        }
        word += character;
    }
    return word + QLatin1Char('"');
}

/// Characters systemd refuses in a program's path, however they are quoted.
bool hasUnsafeCharacter(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar character) {
        return character.category() == QChar::Other_Control || character == QLatin1Char('"') ||
               character == QLatin1Char('\'') || character == QLatin1Char('\\');
    });
}

} // namespace

bool isAcceptedStatus(HelperServiceStatus status)
{
    return status == HelperServiceStatus::enabled || status == HelperServiceStatus::requiresApproval;
}

SystemdHelperUnits::SystemdHelperUnits(Location location, QString helperProgram, uid_t targetUser)
    : m_location(std::move(location))
    , m_helperProgram(std::move(helperProgram))
    , m_targetUser(targetUser)
{}

SystemdHelperUnits::Location SystemdHelperUnits::systemLocation()
{
    Location location;
    if (::geteuid() == 0) {
        location.elevation.clear();
    }
    return location;
}

bool SystemdHelperUnits::isSystemdRunning() const
{
    return QFileInfo(m_location.systemdRuntimeFolder).isDir();
}

QString SystemdHelperUnits::program() const
{
    return RootOnlyPath::resolved(m_helperProgram).value_or(m_helperProgram);
}

std::optional<QString> SystemdHelperUnits::programRefusal() const
{
    const QString path = program();
    if (!QFileInfo(path).isAbsolute() || hasUnsafeCharacter(path)) {
        return QStringLiteral(
                   "KIV’s routing helper cannot be registered from %1: a service needs an absolute "
                   "path without control characters, quotes or backslashes.")
            .arg(path);
    }
    if (!RootOnlyPath::resolved(path)) {
        return QStringLiteral("KIV’s routing helper is missing: %1 does not exist.").arg(path);
    }
    if (const std::optional<QString> place = RootOnlyPath::replaceablePlace(path)) {
        return QStringLiteral("KIV will not register its routing helper to run as root: %1 can be changed by "
                              "a user other than root. Install KIV in a folder that only root can write.")
            .arg(*place);
    }
    return std::nullopt;
}

QString SystemdHelperUnits::label(Definition definition)
{
    return definition == Definition::standard ? QStringLiteral("kiv-routing-helper")
                                              : QStringLiteral("kiv-routing-helper-handover");
}

QString SystemdHelperUnits::serviceUnit(Definition definition)
{
    return label(definition) + QStringLiteral(".service");
}

QStringList SystemdHelperUnits::socketUnits(Definition definition)
{
    QStringList units;
    for (const SocketSpec &spec : socketSpecs) {
        units.append(label(definition) + QLatin1String(spec.suffix));
    }
    return units;
}

QList<SystemdHelperUnits::UnitFile> SystemdHelperUnits::unitFiles(Definition definition) const
{
    const QString sockets = socketUnits(definition).join(QLatin1Char(' '));
    QString arguments = QStringLiteral("--systemd");
    if (definition == Definition::handover) {
        arguments += QStringLiteral(" --take-over-local-domains");
    }
    QList<UnitFile> files;
    files.append(UnitFile{serviceUnit(definition), QStringLiteral("[Unit]\n"
                                                                  "Description=KIV local routing helper\n"
                                                                  "Requires=%1\n"
                                                                  "After=%1\n"
                                                                  "\n"
                                                                  "[Service]\n"
                                                                  "Type=simple\n"
                                                                  "ExecStart=%2 %3\n"
                                                                  "Environment=KIV_ROUTING_UID=%4\n"
                                                                  "Sockets=%1\n")
                                                       .arg(sockets, programWord(program()), arguments,
                                                            QString::number(m_targetUser))});
    for (const SocketSpec &spec : socketSpecs) {
        files.append(
            UnitFile{label(definition) + QLatin1String(spec.suffix),
                     QStringLiteral("[Unit]\n"
                                    "Description=KIV local routing helper: %1\n"
                                    "PartOf=%2\n"
                                    "\n"
                                    "[Socket]\n"
                                    "%3=%4\n"
                                    "FileDescriptorName=%5\n"
                                    "Service=%2\n"
                                    "\n"
                                    "[Install]\n"
                                    "WantedBy=sockets.target\n")
                         .arg(QLatin1String(spec.what), serviceUnit(definition), QLatin1String(spec.listen),
                              QLatin1String(spec.address), QLatin1String(spec.descriptorName))});
    }
    return files;
}

QStringList SystemdHelperUnits::setupArguments(Change change, Definition definition)
{
    QString word;
    switch (change) {
    case Change::install:
        word = QStringLiteral("install");
        break;
    case Change::uninstall:
        word = QStringLiteral("uninstall");
        break;
    case Change::approve:
        word = QStringLiteral("approve");
        break;
    }
    return {word,
            definition == Definition::standard ? QStringLiteral("standard") : QStringLiteral("handover")};
}

SystemdHelperUnits::Command SystemdHelperUnits::setupCommand(Change change, Definition definition) const
{
    const QStringList arguments = setupArguments(change, definition);
    if (m_location.elevation.isEmpty()) {
        return Command{m_location.setupProgram, arguments};
    }
    QStringList elevated = m_location.elevation.mid(1);
    elevated.append(m_location.setupProgram);
    elevated.append(arguments);
    return Command{m_location.elevation.front(), elevated};
}

SystemdHelperUnits::Command SystemdHelperUnits::reloadCommand() const
{
    return Command{m_location.systemctl, {QStringLiteral("daemon-reload")}};
}

SystemdHelperUnits::Command SystemdHelperUnits::enableCommand(Definition definition) const
{
    QStringList enable{QStringLiteral("enable"), QStringLiteral("--now")};
    enable.append(socketUnits(definition));
    return Command{m_location.systemctl, enable};
}

SystemdHelperUnits::Command SystemdHelperUnits::disableCommand(Definition definition) const
{
    QStringList disable{QStringLiteral("disable"), QStringLiteral("--now")};
    disable.append(socketUnits(definition));
    disable.append(serviceUnit(definition));
    return Command{m_location.systemctl, disable};
}

SystemdHelperUnits::Command SystemdHelperUnits::showCommand(Definition definition) const
{
    return Command{m_location.systemctl,
                   {QStringLiteral("show"), QStringLiteral("-p"),
                    QStringLiteral("Id,LoadState,UnitFileState,ActiveState,Result,ExecMainStatus"),
                    socketUnits(definition).front(), serviceUnit(definition)}};
}

HelperServiceStatus SystemdHelperUnits::statusFromShow(const QString &output)
{
    // The first unit shown is the socket: its unit file state is the registration's.
    const std::map<QString, QString> values = properties(output);
    const auto value = [&](const char *key) {
        const auto found = values.find(QLatin1String(key));
        return found == values.end() ? QString() : found->second;
    };
    if (value("LoadState") != QLatin1String("loaded")) {
        return HelperServiceStatus::notRegistered;
    }
    const QString fileState = value("UnitFileState");
    if (fileState == QLatin1String("enabled") || fileState == QLatin1String("enabled-runtime")) {
        return HelperServiceStatus::enabled;
    }
    return HelperServiceStatus::requiresApproval;
}

bool SystemdHelperUnits::isStaleRegistration(const QString &output)
{
    // `systemctl show` of several units separates them by a blank line; the service comes last.
    const QStringList blocks = output.split(QStringLiteral("\n\n"), Qt::SkipEmptyParts);
    for (const QString &block : blocks) {
        const std::map<QString, QString> values = properties(block);
        const auto value = [&](const char *key) {
            const auto found = values.find(QLatin1String(key));
            return found == values.end() ? QString() : found->second;
        };
        if (value("Id").endsWith(QLatin1String(".service")) &&
            value("ActiveState") == QLatin1String("failed") &&
            value("Result") == QLatin1String("exit-code") &&
            value("ExecMainStatus") == QLatin1String("203")) {
            return true;
        }
    }
    return false;
}

} // namespace kiv
