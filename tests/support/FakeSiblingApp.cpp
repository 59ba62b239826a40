#include "support/FakeSiblingApp.h"

#include <sys/prctl.h>

#include <csignal>

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "core/foundation/KIVIdentity.h"
#include "core/foundation/OwnedCommandChildren.h"

#include "support/TestEnvironment.h"

namespace kiv::test {

FakeSiblingApp::FakeSiblingApp()
{
    const QString program = m_folder.filePath(KIVIdentity::legacyExecutableName);
    EXPECT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
    QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    // Ends with the test program however that ends: a sibling left running after a test that
    // was killed would be seen by the next test on the machine, with no lock held for it.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_process.start(program, {QStringLiteral("600")});
    EXPECT_TRUE(m_process.waitForStarted(5'000)) << m_process.errorString().toStdString();
}

FakeSiblingApp::~FakeSiblingApp()
{
    quit();
}

void FakeSiblingApp::quit()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5'000);
    }
}

QStringList FakeSiblingApp::running()
{
    QStringList found;
    for (const OwnedCommandChildren::ProcessEntry &entry : OwnedCommandChildren::processTable()) {
        const QString pid = QString::number(entry.identity.pid);
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid))
                .symLinkTarget()
                .section(QLatin1Char('/'), -1) != KIVIdentity::legacyExecutableName) {
            continue;
        }
        found << describedProcess(entry);
    }
    return found;
}

} // namespace kiv::test
