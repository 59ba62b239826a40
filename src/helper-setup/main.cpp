// kiv-helper-setup: the one program an administrator approves (through pkexec) to set up KIV's
// routing helper and to add KIV's local authority to the machine-wide certificate store. For the
// helper it takes two fixed words, install|uninstall|approve and standard|handover, and nothing
// else from its caller: it renders the systemd units itself, for the routing helper installed
// beside it and for the user pkexec names as its caller. For the store it takes
// `trust-authority <file>` or `untrust-authority`, reads the file as that caller and places only a
// certificate authority, under one fixed name.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <QCoreApplication>

#include "platform/openssl/OpenSslCryptography.h"
#include "platform/servicemanagement/HelperSetupCommand.h"

int main(int argc, char **argv)
{
    ::umask(022);
    // Root runs only code of its own installation: OpenSSL is linked in, never opened as a module.
    static const kiv::OpenSslCryptography cryptography;
    kiv::Cryptography::link(cryptography);
    const QCoreApplication application(argc, argv);
    kiv::SystemdHelperUnits::Location location;
    location.elevation.clear();
    kiv::SystemTrustStore::Location trust;
    trust.elevation.clear();
    const QString helper = kiv::HelperSetupCommand::helperBeside(QCoreApplication::applicationFilePath());
    const char *pkexecUid = std::getenv("PKEXEC_UID");
    return kiv::HelperSetupCommand::run(QCoreApplication::arguments().mid(1), location, trust, helper,
                                        kiv::HelperSetupCommand::requestingUser(
                                            pkexecUid ? QByteArray(pkexecUid) : QByteArray(), ::getuid()));
}
