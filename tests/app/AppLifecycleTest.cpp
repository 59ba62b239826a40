// The app as a user starts it: headless on a fresh data root, driven through the real `kiv`,
// ended with SIGTERM.
#include <signal.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/EventWait.h"
#include "support/LoopbackHttp.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

class AppLifecycle : public testing::Test
{
protected:
    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"KIV_HOME"_s, root());
        environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        environment.insert(u"XDG_CONFIG_HOME"_s, m_folder.filePath(u"config"_s));
        return environment;
    }
    QString root() const { return m_folder.filePath(u"root"_s); }

    void startApp(QProcess &app)
    {
        app.setProcessEnvironment(environment());
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(QStringLiteral(KIV_APP_PROGRAM));
        ASSERT_TRUE(test::waitUntil([&] { return QFileInfo(root() + u"/control.sock"_s).exists(); },
                                    std::chrono::seconds(30)))
            << app.readAll().toStdString();
    }

    QString kiv(const QStringList &words, int *status = nullptr)
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(QStringLiteral(KIV_FRONT_PROGRAM), words);
        EXPECT_TRUE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
        if (status != nullptr) {
            *status = process.exitCode();
        }
        return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    }

    QTemporaryDir m_folder;
};

TEST_F(AppLifecycle, ServesTheCommandLineAndEndsEverythingOnTerm)
{
    QProcess app;
    startApp(app);
    struct stat info
    {};
    ASSERT_EQ(::stat(QFile::encodeName(root() + u"/control.sock"_s).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(root()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo(root() + u"/bin/kiv"_s).isSymLink(); }));
    EXPECT_EQ(QFileInfo(root() + u"/bin/kiv"_s).symLinkTarget(),
              QFileInfo(QStringLiteral(KIV_FRONT_PROGRAM)).canonicalFilePath());

    // A second app on the same data root refuses and leaves the first one alone.
    QProcess second;
    second.setProcessEnvironment(environment());
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(QStringLiteral(KIV_APP_PROGRAM));
    ASSERT_TRUE(test::waitUntil([&] { return second.state() == QProcess::NotRunning; }, std::chrono::seconds(30)));
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_TRUE(second.readAll().contains("KIV is already running for the data folder"));

    const QString project = m_folder.filePath(u"projects/blog"_s);
    test::writeFile(project + u"/index.html"_s, "<p>blog</p>");
    EXPECT_EQ(kiv({u"site"_s, u"add"_s, project, u"--name"_s, u"blog"_s}), u"Added blog.\n"_s);
    int status = -1;
    const QString started = kiv({u"site"_s, u"start"_s, u"blog"_s}, &status);
    ASSERT_EQ(status, 0) << started.toStdString();
    const quint16 port = static_cast<quint16>(started.section(QLatin1Char(':'), -1).trimmed().toUShort());
    ASSERT_NE(port, 0) << started.toStdString();
    EXPECT_TRUE(test::httpRequest(port, "/").body.contains("<p>blog</p>"));

    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    ASSERT_TRUE(test::waitUntil([&] { return app.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0) << app.readAll().toStdString();
    EXPECT_FALSE(QFileInfo::exists(root() + u"/control.sock"_s));
    EXPECT_EQ(kiv({u"sites"_s}, &status),
              u"kiv: Open KIV first. The command line connects to the running app so its process state stays "
              "consistent.\n"_s);
    EXPECT_EQ(status, 1);
}

TEST_F(AppLifecycle, LinkingAFolderTakesItsProjectManifest)
{
    QProcess app;
    startApp(app);
    const QString project = m_folder.filePath(u"projects/blog"_s);
    test::writeFile(project + u"/index.html"_s, "<p>blog</p>");
    test::writeFile(project + u"/kiv.json"_s,
                    R"({"schemaVersion": 1, "name": "Blog", "group": "Clients", "spaFallback": true})");
    EXPECT_EQ(kiv({u"site"_s, u"add"_s, project}), u"Added Blog.\n"_s);

    // The export refreshes the manifest from the site, so it shows what linking stored.
    const QString manifest = QDir(project).canonicalPath() + u"/kiv.json"_s;
    EXPECT_EQ(kiv({u"site"_s, u"export"_s, u"Blog"_s}), u"Exported "_s + manifest + u".\n"_s);
    QFile written(manifest);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray text = written.readAll();
    EXPECT_TRUE(text.contains("\"group\": \"Clients\"") && text.contains("\"spaFallback\": true"))
        << text.toStdString();

    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    ASSERT_TRUE(test::waitUntil([&] { return app.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
    EXPECT_EQ(app.exitCode(), 0) << app.readAll().toStdString();
}

} // namespace
} // namespace kiv
