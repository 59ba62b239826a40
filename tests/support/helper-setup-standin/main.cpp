// The helper-setup program as the tests run it: the same set-up as kiv-helper-setup, on the unit
// folder, systemctl and helper program that the test names in its environment.

#include <unistd.h>

#include <cstdlib>

#include <QCoreApplication>

#include "platform/servicemanagement/HelperSetupCommand.h"

int main(int argc, char **argv)
{
    const QCoreApplication application(argc, argv);
    kiv::SystemdHelperUnits::Location location;
    location.unitFolder = qEnvironmentVariable("KIV_TEST_UNIT_FOLDER");
    location.systemctl = qEnvironmentVariable("KIV_TEST_SYSTEMCTL");
    location.elevation.clear();
    const char *pkexecUid = std::getenv("PKEXEC_UID");
    return kiv::HelperSetupCommand::run(QCoreApplication::arguments().mid(1), location,
                                        qEnvironmentVariable("KIV_TEST_HELPER"),
                                        kiv::HelperSetupCommand::requestingUser(
                                            pkexecUid ? QByteArray(pkexecUid) : QByteArray(), ::getuid()));
}
