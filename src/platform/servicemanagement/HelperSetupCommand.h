#pragma once

#include <sys/types.h>

#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "platform/servicemanagement/SystemdHelperUnits.h"
#include "platform/trust/SystemTrustStore.h"

namespace kiv {

/// What the helper-setup program (`kiv-helper-setup`) does as root: it installs, removes or
/// enables again the routing helper's systemd units, and adds KIV's local authority to the
/// machine-wide certificate store or removes it. It is what an administrator approves through
/// polkit, so it takes nothing from its caller but the fixed words of
/// `SystemdHelperUnits::setupArguments` and `SystemTrustStore`'s verbs: the units it writes are
/// rendered here, for the helper program installed beside it and for the user who asked, and the
/// helper program is refused when anyone but root could replace it; the authority file named is
/// read as the user who asked and checked before anything is written.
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

/// A change of the machine-wide certificate store.
struct TrustRequest
{
    enum class Change
    {
        add,    ///< place the authority read from `file`
        remove, ///< take KIV's authority out again
    };
    Change change;
    QString file; ///< an absolute path; empty for `remove`
    friend bool operator==(const TrustRequest &, const TrustRequest &) = default;
};

/// The store change these words name: `SystemTrustStore::addArguments` with an absolute path, or
/// `SystemTrustStore::removeArguments`. Nothing for any other list.
std::optional<TrustRequest> parseTrust(const QStringList &arguments);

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

/// Carries out `request` on `store` for `user`: reads the authority file as that user, places
/// the one certificate authority it holds (SystemAuthorityFile) or removes the store's file, and
/// rebuilds the machine's bundle. Throws std::runtime_error with the sentence for the user; nothing
/// is written when the file is refused.
void performTrust(const TrustRequest &request, const SystemTrustStore &store, uid_t user);

/// The whole program after its locations are known: parses `arguments`, performs the request
/// and prints a failure on standard error. Returns the exit status: 0, 64 for words it does not
/// take, 77 when not run as root, 1 for a failed step.
int run(const QStringList &arguments, const SystemdHelperUnits::Location &location,
        const SystemTrustStore::Location &trust, const QString &helperProgram, std::optional<uid_t> user);

} // namespace HelperSetupCommand
} // namespace kiv
