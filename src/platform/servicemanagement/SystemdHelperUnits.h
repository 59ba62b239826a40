#pragma once

#include <sys/types.h>

#include <optional>

#include <QString>
#include <QStringList>

namespace kiv {

/// How the service manager sees one definition of the routing helper.
enum class HelperServiceStatus
{
    notRegistered = 0,    ///< its units are not installed
    enabled = 1,          ///< installed and its sockets enabled: systemd runs the helper on demand
    requiresApproval = 2, ///< installed, but an administrator has not enabled its sockets yet
    notFound = 3,         ///< the helper program this build ships is missing
};

/// Whether a registration in this status counts as made.
bool isAcceptedStatus(HelperServiceStatus status);

/// The routing helper as systemd system units, standing in for the original platform's daemon
/// registration: one service and four socket units (80 and 443 over TCP, 53 over TCP and UDP on
/// 127.0.0.1) whose descriptor names the helper takes its listeners by. There are two
/// definitions: the ordinary one and the hand-over one, whose helper may back up and replace a
/// plain localhost resolver. This layer renders the units, spells the one command through which
/// the app changes them (the fixed helper-setup program, through `pkexec` for a normal user), the
/// systemctl commands that program runs as root, and reads `systemctl show`; the callers run the
/// commands.
class SystemdHelperUnits
{
public:
    enum class Definition
    {
        standard,
        handover,
    };

    /// What the helper-setup program is asked to do.
    enum class Change
    {
        install,   ///< write the units, reload systemd and enable the sockets
        uninstall, ///< stop and disable the units, remove their files and reload systemd
        approve,   ///< enable the installed sockets again
    };

    struct Location
    {
        QString unitFolder = QStringLiteral("/etc/systemd/system");
        QString systemctl = QStringLiteral("/usr/bin/systemctl");
        /// The program that makes every change as root (`kiv-helper-setup`); it takes only the
        /// fixed words of `setupCommand` and derives everything it writes itself.
        QString setupProgram;
        /// Put before the setup program; empty when already running as root.
        QStringList elevation = {QStringLiteral("/usr/bin/pkexec")};
        /// Present where systemd is the service manager (PID 1).
        QString systemdRuntimeFolder = QStringLiteral("/run/systemd/system");
    };

    struct Command
    {
        QString program;
        QStringList arguments;
        friend bool operator==(const Command &, const Command &) = default;
    };

    struct UnitFile
    {
        QString name;
        QString contents;
    };

    /// The units as installed for the user `targetUser`, whose gateway and DNS server the helper
    /// relays to, running `helperProgram`.
    SystemdHelperUnits(Location location, QString helperProgram, uid_t targetUser);

    /// The standard location for this process: no elevation when running as root.
    static Location systemLocation();

    const Location &location() const { return m_location; }
    bool isSystemdRunning() const;

    /// The helper program the service runs: its resolved path, so that no link on the way can
    /// be pointed elsewhere later.
    QString program() const;
    /// Why the helper program must not be registered to run as root, or nothing: its path must
    /// fit a unit's command line, and no user but root may be able to replace the program or a
    /// folder above it.
    std::optional<QString> programRefusal() const;

    /// "kiv-routing-helper" or "kiv-routing-helper-handover": the job label and unit name stem.
    static QString label(Definition definition);
    static QString serviceUnit(Definition definition);
    static QStringList socketUnits(Definition definition);

    QList<UnitFile> unitFiles(Definition definition) const;

    /// The app's one privileged command: the setup program with the change's word and the
    /// definition's word, behind the elevation.
    Command setupCommand(Change change, Definition definition) const;
    /// The words of `setupCommand` after the program.
    static QStringList setupArguments(Change change, Definition definition);

    // The steps the setup program runs as root, around writing or removing the unit files.

    /// `systemctl daemon-reload`.
    Command reloadCommand() const;
    /// Enables and starts the sockets.
    Command enableCommand(Definition definition) const;
    /// Stops and disables the sockets and the service.
    Command disableCommand(Definition definition) const;
    /// `systemctl show` of the definition's first socket and its service.
    Command showCommand(Definition definition) const;

    /// The status `showCommand` output describes.
    static HelperServiceStatus statusFromShow(const QString &output);
    /// Whether the service last failed because its program could not be executed (status
    /// 203/EXEC): the program moved or was replaced since the units were written.
    static bool isStaleRegistration(const QString &output);

private:
    Location m_location;
    QString m_helperProgram;
    uid_t m_targetUser;
};

} // namespace kiv
