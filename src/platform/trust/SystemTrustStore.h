#pragma once

#include <QString>
#include <QStringList>

namespace kiv {

/// The machine-wide certificate store of Debian (`/usr/local/share/ca-certificates` gathered by
/// `update-ca-certificates`), which command-line clients such as curl and PHP read. Changing it
/// takes an administrator, so KIV only does it when the user asks for it; the per-user NSS store
/// is what browsers read. The app changes it through one command, the helper-setup program with a
/// fixed verb (behind `pkexec` for a normal user), which checks the authority it is handed and
/// places it under the one file name of `certificateFileName`. This layer spells that command and
/// the update commands the program runs as root; the callers run them.
class SystemTrustStore
{
public:
    struct Location
    {
        QString certificateFolder = QStringLiteral("/usr/local/share/ca-certificates");
        QString update = QStringLiteral("/usr/sbin/update-ca-certificates");
        /// The program that makes the change as root (`kiv-helper-setup`).
        QString setupProgram;
        /// Put before the setup program; empty when already running as root.
        QStringList elevation = {QStringLiteral("/usr/bin/pkexec")};
    };

    struct Command
    {
        QString program;
        QStringList arguments;
        friend bool operator==(const Command &, const Command &) = default;
    };

    /// The standard location for this process, changed through `setupProgram`: no elevation when
    /// running as root.
    static Location systemLocation(QString setupProgram);

    explicit SystemTrustStore(Location location);

    const Location &location() const { return m_location; }

    /// The one file KIV places in the store: the tool only picks up files ending in ".crt".
    static QString certificateFileName();
    QString certificatePath() const;

    /// The verbs of the setup program after its name: add the authority read from `pemFile` (an
    /// absolute path), or remove it.
    static QStringList addArguments(const QString &pemFile);
    static QStringList removeArguments();

    /// The app's one privileged command for each change.
    Command addCommand(const QString &pemFile) const;
    Command removeCommand() const;

    // The steps the setup program runs as root after placing or removing the file.

    /// Rebuilds the machine's bundle with the files added.
    Command updateCommand() const;
    /// Rebuilds it from scratch, so that a removed file's authority leaves it.
    Command freshUpdateCommand() const;

private:
    Command elevated(QStringList arguments) const;

    Location m_location;
};

} // namespace kiv
