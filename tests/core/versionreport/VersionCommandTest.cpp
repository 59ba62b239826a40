// `kiv version` as users run it: the front program hands it to the full client, which prints
// the report of the data root and touches nothing.
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "VersionReportFixture.h"
#include "package-kit/ServicePackageFixture.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

struct Outcome
{
    int status = -1;
    QString output;
    QString errors;
};

Outcome run(const QString &program, const QStringList &arguments, const QString &dataRoot)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KIV_HOME"), dataRoot);
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(60'000)) {
        return {};
    }
    return {.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            .output = QString::fromUtf8(process.readAllStandardOutput()),
            .errors = QString::fromUtf8(process.readAllStandardError())};
}

Outcome kiv(const QStringList &arguments, const QString &dataRoot)
{
    return run(QStringLiteral(KIV_CLI_PROGRAM), arguments, dataRoot);
}

TEST(VersionCommand, PrintsTheHeaderAloneForAnEmptyDataRootAndRefusesOtherWords)
{
    QTemporaryDir root;
    Outcome outcome = kiv({"version"}, root.path());
    EXPECT_EQ(outcome.status, 0);
    // The build tree is no install, so the app's version is the built-in one.
    EXPECT_EQ(outcome.output,
              QStringLiteral("KIV 0.2.0\nLinux \u00B7 %1\n\nNo installed components recorded.\n")
                  .arg(HostPlatform::current().architecture));

    outcome = kiv({"versions", "--json"}, root.path());
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(outcome.output.contains(QStringLiteral("\"components\": []")))
        << outcome.output.toStdString();

    outcome = kiv({"version", "extra"}, root.path());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, QString());
    EXPECT_EQ(outcome.errors, QStringLiteral("kiv: Use kiv version [--json].\n"));

    // Under --json even refused words answer in JSON on standard output.
    outcome = kiv({"version", "--json", "x"}, root.path());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(outcome.output.contains(QStringLiteral("\"ok\": false"))) << outcome.output.toStdString();
    EXPECT_TRUE(outcome.output.contains(QStringLiteral("\"message\": \"Use kiv version [--json].\"")))
        << outcome.output.toStdString();
    EXPECT_EQ(outcome.errors, QString());

    outcome = kiv({"--version"}, root.path());
    EXPECT_EQ(outcome.status, 0);
    // The package's version: the product's and the build's number, as the package is named.
    const QString version = QStringLiteral(KIV_PACKAGE_VERSION);
    EXPECT_TRUE(version.startsWith(QStringLiteral("0.2.0"))) << version.toStdString();
    EXPECT_EQ(outcome.output, QStringLiteral("KIV CLI ") + version + u'\n');
    // With --json, wherever it stands, the same as a reply.
    for (const QStringList &words :
         {QStringList{"--version", "--json"}, QStringList{"--json", "--version"}}) {
        SCOPED_TRACE(words.join(u' ').toStdString());
        outcome = kiv(words, root.path());
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.errors, QString());
        const QJsonObject reply = QJsonDocument::fromJson(outcome.output.toUtf8()).object();
        EXPECT_TRUE(reply.value(QStringLiteral("ok")).toBool()) << outcome.output.toStdString();
        EXPECT_EQ(reply.value(QStringLiteral("message")).toString(), QStringLiteral("KIV CLI ") + version);
        EXPECT_EQ(reply.value(QStringLiteral("data")).toObject().value(QStringLiteral("version")).toString(),
                  version);
    }
    EXPECT_TRUE(QDir(root.path()).isEmpty());
}

TEST(VersionCommand, TheInstalledAppAndTheCommandLineTellOneVersion)
{
    // An install prefix as `cmake --install` lays it out: the full client among the internal
    // programs, off PATH.
    QTemporaryDir prefix;
    ASSERT_TRUE(QDir().mkpath(prefix.filePath(QStringLiteral("bin"))));
    ASSERT_TRUE(QDir().mkpath(prefix.filePath(QStringLiteral("libexec/kiv"))));
    ASSERT_TRUE(QDir().mkpath(prefix.filePath(QStringLiteral("share/kiv"))));
    const QString program = prefix.filePath(QStringLiteral("bin/kiv"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(KIV_CLI_PROGRAM), program));
    ASSERT_TRUE(QFile::copy(QStringLiteral(KIV_CLI_FULL_PROGRAM),
                            prefix.filePath(QStringLiteral("libexec/kiv/kiv-cli-full"))));
    ASSERT_TRUE(QFile::copy(QStringLiteral(KIV_APP_INFO),
                            prefix.filePath(QStringLiteral("share/kiv/app-info.json"))));

    QTemporaryDir root;
    const Outcome cli = run(program, {"--version"}, root.path());
    ASSERT_EQ(cli.status, 0) << cli.errors.toStdString();
    ASSERT_TRUE(cli.output.startsWith(QStringLiteral("KIV CLI "))) << cli.output.toStdString();
    // "0.2.0+2018" is the report's "0.2.0 (build 2018)".
    const QStringList version = cli.output.mid(8).trimmed().split(u'+');
    ASSERT_EQ(version.size(), 2) << cli.output.toStdString();
    const Outcome report = run(program, {"version"}, root.path());
    ASSERT_EQ(report.status, 0) << report.errors.toStdString();
    EXPECT_TRUE(report.output.startsWith(QStringLiteral("KIV %1 (build %2)").arg(version[0], version[1])))
        << report.output.toStdString();
}

/// Every program started, process made and file opened for writing while `kiv version` runs over
/// a data root full of records, links and receipts.
TEST(VersionCommand, StartsNoProgramAndOpensNothingForWriting)
{
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty()) {
        GTEST_SKIP() << "strace is not installed";
    }
    test::VersionReportFixture fixture;
    const PrebuiltServiceDownload::Package redis =
        test::ServicePackageFixture::package(ServiceKind::redis, QStringLiteral("7.2.4"));
    fixture.writeServicePackage(redis, {redis});
    fixture.write(QStringLiteral("runtimes/php/8.4.1/bin/php"), "", 0755);
    fixture.write(QStringLiteral("runtimes/php/8.4.1/bin/marlo-extensions.json"), "{}");
    fixture.write(QStringLiteral("bin/caddy"), "caddy", 0755);
    fixture.write(QStringLiteral("bin/composer"), "<?php", 0755);
    fixture.link(QStringLiteral("runtime-inventory.json"), QStringLiteral("/etc/hostname"));
    fixture.write(QStringLiteral("services.json"), "[]");

    QTemporaryDir traces;
    const QString log = traces.filePath(QStringLiteral("trace"));
    // The leak checker of a sanitizer build cannot run under a tracer and would fail the program.
    const test::ScopedEnvironmentVariable noLeakCheck(
        "ASAN_OPTIONS", QString::fromLocal8Bit(qgetenv("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    const Outcome outcome =
        run(strace,
            {"-f", "-qq", "-o", log, "-e", "trace=execve,execveat,fork,vfork,clone,clone3,openat,open,creat",
             QStringLiteral(KIV_CLI_PROGRAM), "version", "--json"},
            fixture.path(QString()));
    ASSERT_EQ(outcome.status, 0) << outcome.errors.toStdString();
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());

    const QRegularExpression started(QStringLiteral(R"re(execve(?:at)?\("([^"]*)")re"));
    QStringList programs;
    for (const QString &line : lines) {
        SCOPED_TRACE(line.toStdString());
        if (const QRegularExpressionMatch match = started.match(line); match.hasMatch()) {
            programs << QFileInfo(match.captured(1)).fileName();
        }
        // A thread shares the process; anything else would be a child.
        if (line.contains(QRegularExpression(QStringLiteral(R"(\b(v?fork|clone3?)\()")))) {
            EXPECT_TRUE(line.contains(QStringLiteral("CLONE_THREAD")));
        }
        // The thread checker of an instrumented build makes a scratch file of its own (its
        // `tsan.rodata.<pid>`) as each program starts, before any of the program's code runs.
#if defined(__SANITIZE_THREAD__)
        if (line.contains(QRegularExpression(QStringLiteral(R"(/tsan\.rodata\.\d+")")))) {
            continue;
        }
#endif
        if (line.contains(QStringLiteral("open"))) {
            EXPECT_FALSE(
                line.contains(QRegularExpression(QStringLiteral(R"(O_WRONLY|O_RDWR|O_CREAT|O_TRUNC)"))));
        }
        EXPECT_FALSE(line.contains(QStringLiteral("creat(")));
    }
    // The front program replaces itself with the full client; nothing else runs.
    EXPECT_EQ(programs, (QStringList{"kiv-cli", "kiv-cli-full"}));
    EXPECT_TRUE(outcome.output.contains(QStringLiteral("Could not read runtime-inventory.json")));
}

} // namespace
} // namespace kiv
