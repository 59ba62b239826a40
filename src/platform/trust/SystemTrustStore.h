#pragma once

#include <QString>
#include <QStringList>

namespace kiv {

/// The machine-wide certificate store of Debian (`/usr/local/share/ca-certificates` gathered by
/// `update-ca-certificates`), which command-line clients such as curl and PHP read. Changing it
/// takes an administrator, so KIV only does it when the user asks for it; the per-user NSS store
/// is what browsers read. This layer spells the commands; the caller runs them.
class SystemTrustStore
{
public:
    struct Location
    {
        QString certificateFolder = QStringLiteral("/usr/local/share/ca-certificates");
        QString install = QStringLiteral("/usr/bin/install");
        QString remove = QStringLiteral("/usr/bin/rm");
        QString update = QStringLiteral("/usr/sbin/update-ca-certificates");
        /// Put before every command; empty when already running as root.
        QStringList elevation = {QStringLiteral("/usr/bin/pkexec")};
    };

    struct Command
    {
        QString program;
        QStringList arguments;
    };

    /// The standard location for this process: no elevation when running as root.
    static Location systemLocation();

    explicit SystemTrustStore(Location location);

    /// Where the authority is placed: the tool only picks up files ending in ".crt".
    QString certificatePath() const;
    /// Copies the PEM file into the store and rebuilds the machine's bundle.
    QList<Command> addCommands(const QString &pemFile) const;
    /// Removes it again and rebuilds the bundle.
    QList<Command> removeCommands() const;

private:
    Command elevated(QString program, QStringList arguments) const;

    Location m_location;
};

} // namespace kiv
