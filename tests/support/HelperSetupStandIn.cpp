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

} // namespace

void installHelperSetupStandIn(const QString &folder, SystemdHelperUnits::Location &location,
                               const QString &helperProgram)
{
    const QDir dir(folder);
    const QString setup = dir.filePath(QStringLiteral("kiv-helper-setup"));
    writeFile(setup,
              "#!/bin/sh\nKIV_TEST_UNIT_FOLDER=" + quoted(location.unitFolder) + " KIV_TEST_SYSTEMCTL=" +
                  quoted(location.systemctl) + " KIV_TEST_HELPER=" + quoted(helperProgram) + " exec " +
                  quoted(QString::fromUtf8(helperSetupStandInProgram)) + " \"$@\"\n",
              0755);
    const QString pkexec = dir.filePath(QStringLiteral("pkexec"));
    writeFile(pkexec,
              "#!/bin/sh\necho \"$*\" >> " + quoted(dir.filePath(QStringLiteral("pkexec-calls"))) +
                  "\nPKEXEC_UID=$(id -u) exec \"$@\"\n",
              0755);
    location.setupProgram = setup;
    location.elevation = {pkexec};
}

} // namespace kiv::test
