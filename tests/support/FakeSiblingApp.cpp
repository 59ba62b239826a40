#include "support/FakeSiblingApp.h"

#include <QFile>

#include <gtest/gtest.h>

#include "core/foundation/KIVIdentity.h"

namespace kiv::test {

FakeSiblingApp::FakeSiblingApp()
{
    const QString program = m_folder.filePath(KIVIdentity::legacyExecutableName);
    EXPECT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
    QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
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

} // namespace kiv::test
