#include "support/HelperSetupStandIn.h"

#include <QDir>

#include "HelperSetupStandInProgram.h"
#include "support/TestEnvironment.h"

namespace kiv::test {

namespace {

QByteArray quoted(const QString &text)
{
    QByteArray word = text.toUtf8();
    word.replace('\'', "'\\''");
    return '\'' + word + '\'';
}

struct StandIn
{
    QString setupProgram;
    QString pkexec;
};

/// The set-up program in `folder` with `environment` set, behind the pkexec stand-in.
StandIn writeStandIn(const QString &folder, const QByteArray &environment)
{
    const QDir dir(folder);
    const QString setup = dir.filePath(QStringLiteral("kiv-helper-setup"));
    writeFile(setup,
              "#!/bin/sh\n" + environment + " exec " + quoted(QString::fromUtf8(helperSetupStandInProgram)) +
                  " \"$@\"\n",
              0755);
    const QString pkexec = dir.filePath(QStringLiteral("pkexec"));
    writeFile(pkexec,
              "#!/bin/sh\necho \"$*\" >> " + quoted(dir.filePath(QStringLiteral("pkexec-calls"))) +
                  "\nPKEXEC_UID=$(id -u) exec \"$@\"\n",
              0755);
    return StandIn{setup, pkexec};
}

} // namespace

void installHelperSetupStandIn(const QString &folder, SystemdHelperUnits::Location &location,
                               const QString &helperProgram)
{
    const StandIn standIn = writeStandIn(folder, "KIV_TEST_UNIT_FOLDER=" + quoted(location.unitFolder) +
                                                     " KIV_TEST_SYSTEMCTL=" + quoted(location.systemctl) +
                                                     " KIV_TEST_HELPER=" + quoted(helperProgram));
    location.setupProgram = standIn.setupProgram;
    location.elevation = {standIn.pkexec};
}

void installTrustSetupStandIn(const QString &folder, SystemTrustStore::Location &location)
{
    const StandIn standIn =
        writeStandIn(folder, "KIV_TEST_CERTIFICATE_FOLDER=" + quoted(location.certificateFolder) +
                                 " KIV_TEST_UPDATE_CERTIFICATES=" + quoted(location.update));
    location.setupProgram = standIn.setupProgram;
    location.elevation = {standIn.pkexec};
}

} // namespace kiv::test
