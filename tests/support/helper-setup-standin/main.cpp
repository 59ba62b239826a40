// The helper-setup program as the tests run it: the same set-up as kiv-helper-setup, on the unit
// folder, systemctl, helper program, certificate folder and certificate update tool that the test
// names in its environment.

#include <unistd.h>

#include <cstdlib>

#include <QCoreApplication>

#include "platform/openssl/OpenSslCryptography.h"
#include "platform/servicemanagement/HelperSetupCommand.h"

int main(int argc, char **argv)
{
    const QCoreApplication application(argc, argv);
    // Linked in as kiv-helper-setup links it.
    static const kiv::OpenSslCryptography cryptography;
    kiv::Cryptography::link(cryptography);
    kiv::SystemdHelperUnits::Location location;
    location.unitFolder = qEnvironmentVariable("KIV_TEST_UNIT_FOLDER");
    location.systemctl = qEnvironmentVariable("KIV_TEST_SYSTEMCTL");
    location.elevation.clear();
    kiv::SystemTrustStore::Location trust;
    trust.certificateFolder = qEnvironmentVariable("KIV_TEST_CERTIFICATE_FOLDER");
    trust.update = qEnvironmentVariable("KIV_TEST_UPDATE_CERTIFICATES");
    trust.elevation.clear();
    const char *pkexecUid = std::getenv("PKEXEC_UID");
    return kiv::HelperSetupCommand::run(QCoreApplication::arguments().mid(1), location, trust,
                                        qEnvironmentVariable("KIV_TEST_HELPER"),
                                        kiv::HelperSetupCommand::requestingUser(
                                            pkexecUid ? QByteArray(pkexecUid) : QByteArray(), ::getuid()));
}
