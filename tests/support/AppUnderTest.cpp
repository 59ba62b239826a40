#include "support/AppUnderTest.h"

#include <unistd.h>

#include <utility>

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv::test {

AppUnderTest::AppUnderTest(QString app, QString front)
    : m_app(std::move(app))
    , m_front(std::move(front))
{
    letSiteAccountsPass(m_folder.path());
}

QString AppUnderTest::besideHost(const QString &folder, const QString &app, const QByteArray &host)
{
    const QString placed = folder + QStringLiteral("/KIV");
    const QString keeper = QStringLiteral(KIV_TEST_PROCESS_KEEPER);
    const QString placedKeeper = folder + QLatin1Char('/') + QFileInfo(keeper).fileName();
    // The app starts its programs through the keeper beside it.
    for (const auto &[from, to] : {std::pair(app, placed), std::pair(keeper, placedKeeper)}) {
        if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0 &&
            !QFile::copy(from, to)) {
            return {};
        }
    }
    QFile script(folder + QStringLiteral("/kiv-dev-origin"));
    if (!script.open(QIODevice::WriteOnly) || script.write(host) != host.size()) {
        return {};
    }
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return placed;
}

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
