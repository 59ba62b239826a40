#pragma once

#include <sys/types.h>

#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "platform/servicemanagement/SystemdHelperUnits.h"

namespace kiv {

/// What the helper-setup program (`kiv-helper-setup`) does as root: it installs, removes or
/// enables again the routing helper's systemd units. It is what an administrator approves through
/// polkit, so it takes nothing from its caller but the fixed words of
/// `SystemdHelperUnits::setupArguments`: the units it writes are rendered here, for the helper
/// program installed beside it and for the user who asked, and the helper program is refused when
/// anyone but root could replace it.
namespace HelperSetupCommand {

struct Request
{
    SystemdHelperUnits::Change change;
    SystemdHelperUnits::Definition definition;
    friend bool operator==(const Request &, const Request &) = default;
};

/// The request these words name: exactly a change word and a definition word. Nothing for any
/// other list.
std::optional<Request> parse(const QStringList &arguments);

/// The user the helper relays for: the caller pkexec names (`pkexecUid`, its PKEXEC_UID), else
/// `realUser` when the program was started by root directly. Nothing when the caller pkexec
/// names is no plain decimal number or no user of this machine.
std::optional<uid_t> requestingUser(const QByteArray &pkexecUid, uid_t realUser);

/// The helper program of this installation: `kiv-routing-helper` in the folder of
/// `setupProgram`.
QString helperBeside(const QString &setupProgram);

/// Carries out `request` with `units`: writes the rendered unit files (0644, each replaced in one
/// step) and runs the systemctl steps, or removes them. Throws std::runtime_error with the
/// sentence for the user when a step fails or the helper program could be replaced by another
/// user. Blocks; made for a program that does one thing and ends.
void perform(const Request &request, const SystemdHelperUnits &units);

/// The whole program after its locations are known: parses `arguments`, performs the request
/// and prints a failure on standard error. Returns the exit status: 0, 64 for words it does not
/// take, 77 when not run as root, 1 for a failed step.
int run(const QStringList &arguments, const SystemdHelperUnits::Location &location,
        const QString &helperProgram, std::optional<uid_t> user);

} // namespace HelperSetupCommand
} // namespace kiv
