// The release tool as its maintainers run it: every failing command ends with its sentence and
// a failure status instead of waiting for ever.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kiv {
namespace {

struct ToolRun
{
    bool finished = false;
    int status = -1;
    QString errors;
};

ToolRun runTool(const QStringList &arguments, const QString &folder)
{
    QProcess tool;
    tool.setWorkingDirectory(folder);
    tool.start(QStringLiteral(KIV_PHP_RELEASE_PROGRAM), arguments);
    ToolRun run;
    // A deadline, not a measurement: a hung command never ends on its own.
    run.finished = tool.waitForFinished(60'000);
    if (!run.finished) {
        tool.kill();
        tool.waitForFinished();
        return run;
    }
    run.status = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    run.errors = QString::fromUtf8(tool.readAllStandardError()).trimmed();
    return run;
}

void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(content), content.size());
}

TEST(PHPReleaseTool, FailingCommandsEndWithTheirSentence)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // A prepared prefix with its inventory, then one byte of its library flipped.
    const QString prefix = folder.filePath(QStringLiteral("prefix"));
    writeFile(prefix + QStringLiteral("/lib/libexample.a"), "!<arch>\nexample");
    for (const char *empty : {"include", "bin", "source-licenses"}) {
        ASSERT_TRUE(QDir().mkpath(prefix + QLatin1Char('/') + QLatin1String(empty)));
    }
    const ToolRun inventory = runTool({QStringLiteral("inventory"), prefix}, folder.path());
    ASSERT_TRUE(inventory.finished);
    ASSERT_EQ(inventory.status, 0) << inventory.errors.toStdString();
    writeFile(prefix + QStringLiteral("/lib/libexample.a"), "!<arch>\nexamplf");

    struct Case
    {
        const char *label;
        QStringList arguments;
        QString sentence;
    };
    const QString php = QStringLiteral("/usr/bin/php8.2");
    const Case cases[] = {
        {"an unsupported version",
         {QStringLiteral("build"), QStringLiteral("8.1.0"), QStringLiteral("work"), QStringLiteral("out"),
          php},
         QStringLiteral(
             "Release builds support exact PHP 8.2\u20138.6 versions, including reviewed PHP 8.6 previews.")},
        {"a missing release folder",
         {QStringLiteral("verify"), QStringLiteral("missing"), QStringLiteral("8.3.0"), php},
         folder.filePath(QStringLiteral("missing")) + QStringLiteral(": No such file or directory")},
        {"a reused prefix with one flipped byte",
         {QStringLiteral("build"), QStringLiteral("8.3.0"), QStringLiteral("work"), QStringLiteral("out"),
          php, QStringLiteral("--prepared"), prefix},
         QStringLiteral("A prepared PHP library failed its file checksum: lib/libexample.a")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const ToolRun run = runTool(c.arguments, folder.path());
        ASSERT_TRUE(run.finished) << "the command never ended";
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.errors.split(QLatin1Char('\n')).last(), c.sentence) << run.errors.toStdString();
    }
}

} // namespace
} // namespace kiv
