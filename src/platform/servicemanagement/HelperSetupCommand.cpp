#include "platform/servicemanagement/HelperSetupCommand.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "platform/host/FileReplacement.h"
#include "platform/trust/SystemAuthorityFile.h"

namespace kiv::HelperSetupCommand {

namespace {

using Change = SystemdHelperUnits::Change;
using Definition = SystemdHelperUnits::Definition;

constexpr int commandTimeoutMs = 90'000; // systemd may take its time stopping a helper
constexpr int usageStatus = 64;
constexpr int notRootStatus = 77;
constexpr qsizetype messageLimit = 6'000;

[[noreturn]] void fail(const QString &sentence)
{
    throw std::runtime_error(sentence.toStdString());
}

void runStep(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    const bool finished = process.waitForFinished(commandTimeoutMs);
    const QString errors = QString::fromUtf8(process.readAllStandardError()).trimmed().right(messageLimit);
    if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        const QString step = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
        fail(errors.isEmpty()
                 ? QStringLiteral("%1 failed (%2).")
                       .arg(step, finished ? QString::number(process.exitCode()) : process.errorString())
                 : errors);
    }
}

void runStep(const SystemdHelperUnits::Command &command)
{
    runStep(command.program, command.arguments);
}

void runStep(const SystemTrustStore::Command &command)
{
    runStep(command.program, command.arguments);
}

void writeUnit(const QString &path, const QString &contents)
{
    // Never through a link left at the unit's name: the new file is renamed over it.
    const QFileInfo unit(path);
    FileReplacement::replace(unit.absolutePath(), unit.fileName(), contents.toUtf8(), 0644);
}

void install(const SystemdHelperUnits &units, Definition definition)
{
    if (const std::optional<QString> refusal = units.programRefusal()) {
        fail(*refusal);
    }
    const QString folder = units.location().unitFolder;
    for (const SystemdHelperUnits::UnitFile &file : units.unitFiles(definition)) {
        writeUnit(folder + QLatin1Char('/') + file.name, file.contents);
    }
    runStep(units.reloadCommand());
    runStep(units.enableCommand(definition));
}

void uninstall(const SystemdHelperUnits &units, Definition definition)
{
    const QString folder = units.location().unitFolder;
    runStep(units.disableCommand(definition));
    for (const SystemdHelperUnits::UnitFile &file : units.unitFiles(definition)) {
        const QString path = folder + QLatin1Char('/') + file.name;
        if (QFileInfo(path).exists() && !QFile::remove(path)) {
            fail(QStringLiteral("KIV could not remove %1.").arg(path));
        }
    }
    runStep(units.reloadCommand());
}

} // namespace

std::optional<Request> parse(const QStringList &arguments)
{
    if (arguments.size() != 2) {
        return std::nullopt;
    }
    for (const Change change : {Change::install, Change::uninstall, Change::approve}) {
        for (const Definition definition : {Definition::standard, Definition::handover}) {
            if (arguments == SystemdHelperUnits::setupArguments(change, definition)) {
                return Request{change, definition};
            }
        }
    }
    return std::nullopt;
}

std::optional<TrustRequest> parseTrust(const QStringList &arguments)
{
    if (arguments == SystemTrustStore::removeArguments()) {
        return TrustRequest{TrustRequest::Change::remove, QString()};
    }
    // Absolute only: pkexec starts the program in another working folder.
    if (arguments.size() == 2 && arguments == SystemTrustStore::addArguments(arguments.back()) &&
        arguments.back().startsWith(QLatin1Char('/'))) {
        return TrustRequest{TrustRequest::Change::add, arguments.back()};
    }
    return std::nullopt;
}

std::optional<uid_t> requestingUser(const QByteArray &pkexecUid, uid_t realUser)
{
    if (pkexecUid.isNull()) {
        return realUser;
    }
    const bool digitsOnly = !pkexecUid.isEmpty() && pkexecUid.size() <= 10 &&
                            std::all_of(pkexecUid.begin(), pkexecUid.end(),
                                        [](char character) { return character >= '0' && character <= '9'; });
    bool isNumber = false;
    const qulonglong value = digitsOnly ? pkexecUid.toULongLong(&isNumber, 10) : 0;
    if (!isNumber || value >= qulonglong(uid_t(-1))) {
        return std::nullopt;
    }
    const uid_t user = uid_t(value);
    if (::getpwuid(user) == nullptr) {
        return std::nullopt;
    }
    return user;
}

QString helperBeside(const QString &setupProgram)
{
    return QFileInfo(setupProgram).absoluteDir().filePath(QStringLiteral("kiv-routing-helper"));
}

void perform(const Request &request, const SystemdHelperUnits &units)
{
    switch (request.change) {
    case Change::install:
        install(units, request.definition);
        return;
    case Change::uninstall:
        uninstall(units, request.definition);
        return;
    case Change::approve:
        runStep(units.enableCommand(request.definition));
        return;
    }
}

void performTrust(const TrustRequest &request, const SystemTrustStore &store, uid_t user)
{
    switch (request.change) {
    case TrustRequest::Change::add:
        SystemAuthorityFile::place(
            SystemAuthorityFile::authorityPem(SystemAuthorityFile::readAs(request.file, user), request.file),
            store);
        runStep(store.updateCommand());
        return;
    case TrustRequest::Change::remove:
        SystemAuthorityFile::remove(store);
        runStep(store.freshUpdateCommand());
        return;
    }
}

int run(const QStringList &arguments, const SystemdHelperUnits::Location &location,
        const SystemTrustStore::Location &trust, const QString &helperProgram, std::optional<uid_t> user)
{
    static constexpr char usage[] = "Usage: kiv-helper-setup install|uninstall|approve standard|handover\n"
                                    "       kiv-helper-setup trust-authority /absolute/path/rootCA.pem\n"
                                    "       kiv-helper-setup untrust-authority\n";
    // Asked for, the usage is an answer; changing nothing, it needs no root.
    if (arguments == QStringList{QStringLiteral("--help")} ||
        arguments == QStringList{QStringLiteral("-h")}) {
        std::fputs(usage, stdout);
        std::fputs("Sets up KIV's routing helper and machine-wide certificate trust; KIV runs it through "
                   "pkexec.\n",
                   stdout);
        return 0;
    }
    const std::optional<Request> request = parse(arguments);
    const std::optional<TrustRequest> trustRequest = request ? std::nullopt : parseTrust(arguments);
    if (!request && !trustRequest) {
        std::fputs(usage, stderr);
        return usageStatus;
    }
    if (::geteuid() != 0) {
        std::fputs("kiv-helper-setup changes the system's settings and must run as root (through pkexec).\n",
                   stderr);
        return notRootStatus;
    }
    if (!user) {
        std::fputs("kiv-helper-setup could not tell which user asked for the change.\n", stderr);
        return usageStatus;
    }
    try {
        if (request) {
            perform(*request, SystemdHelperUnits(location, helperProgram, *user));
        } else {
            performTrust(*trustRequest, SystemTrustStore(trust), *user);
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}

} // namespace kiv::HelperSetupCommand
