#include "support/AppUnderTest.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include "support/EventWait.h"

namespace kiv::test {

AppUnderTest::AppUnderTest(QString app, QString front)
    : m_app(std::move(app))
    , m_front(std::move(front))
{}

QProcessEnvironment AppUnderTest::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KIV_HOME"), root());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), filePath(QStringLiteral("config")));
    environment.insert(m_extra);
    return environment;
}

bool AppUnderTest::start(QProcess &app, const QStringList &arguments) const
{
    app.setProcessEnvironment(environment());
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(m_app, arguments);
    const QString socket = root() + QStringLiteral("/control.sock");
    return waitUntil([&] { return QFileInfo(socket).exists() || app.state() == QProcess::NotRunning; },
                     std::chrono::seconds(30)) &&
           QFileInfo(socket).exists();
}

QString AppUnderTest::kiv(const QStringList &words, int *status, std::chrono::milliseconds deadline) const
{
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(m_front, words);
    EXPECT_TRUE(waitUntil([&] { return process.state() == QProcess::NotRunning; }, deadline))
        << words.join(u' ').toStdString();
    if (status != nullptr) {
        *status = process.exitCode();
    }
    return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
}

} // namespace kiv::test
