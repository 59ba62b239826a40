#include "core/phpbuild/BuildProviderBanner.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

QString banner(const QString &version, const QString &api, const QString &copyright)
{
    return QStringLiteral("PHP %1 (%2) (built: Dec 18 2026 03:00:00) (NTS)\n%3\nBuilt by KIV\n"
                          "Zend Engine v4.2.32, Copyright (c) Zend Technologies\n")
        .arg(version, api, copyright);
}

TEST(BuildProviderBanner, AcceptsOnlyTheExactBanner)
{
    const QString old = QStringLiteral("Copyright (c) The PHP Group");
    const QString next = QStringLiteral("Copyright \u00A9 The PHP Group and Contributors");
    const QString cli = BuildProviderBanner::cliServerAPI;
    const QString fpm = BuildProviderBanner::fpmServerAPI;
    struct Case
    {
        const char *label;
        QString output;
        QString version;
        QString api;
        bool valid;
    };
    const QString good = banner(QStringLiteral("8.2.32"), cli, old);
    const Case cases[] = {
        {"cli", good, QStringLiteral("8.2.32"), cli, true},
        {"fpm", banner(QStringLiteral("8.2.32"), fpm, old), QStringLiteral("8.2.32"), fpm, true},
        {"cli banner checked as fpm", good, QStringLiteral("8.2.32"), fpm, false},
        {"other version", good, QStringLiteral("8.2.3"), cli, false},
        {"provider twice", good + QStringLiteral("Built by KIV\n"), QStringLiteral("8.2.32"), cli, false},
        {"empty line", QString(good).replace(QStringLiteral("\nBuilt"), QStringLiteral("\n\nBuilt")),
         QStringLiteral("8.2.32"), cli, false},
        {"carriage returns", QString(good).replace(QStringLiteral("\n"), QStringLiteral("\r\n")),
         QStringLiteral("8.2.32"), cli, false},
        {"no provider", QString(good).replace(QStringLiteral("Built by KIV\n"), QString()),
         QStringLiteral("8.2.32"), cli, false},
        {"8.6 new copyright", banner(QStringLiteral("8.6.0alpha1"), cli, next), QStringLiteral("8.6.0alpha1"),
         cli, true},
        {"8.6 old copyright", banner(QStringLiteral("8.6.0alpha1"), cli, old), QStringLiteral("8.6.0alpha1"),
         cli, false},
        {"8.2 new copyright", banner(QStringLiteral("8.2.32"), cli, next), QStringLiteral("8.2.32"), cli,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        try {
            BuildProviderBanner::validateBanner(c.output, c.version, c.api);
            EXPECT_TRUE(c.valid);
        } catch (const KIVError &error) {
            EXPECT_FALSE(c.valid);
            EXPECT_EQ(error.message(),
                      QStringLiteral("The completed PHP release is missing KIV's build provider or "
                                     "the upstream version credits."));
        }
    }
}

TEST(BuildProviderBanner, RunsTheCLIBeforePHPFPMAndRefusesAnyStartupOutput)
{
    QTemporaryDir folder;
    const QString ran = folder.filePath(QStringLiteral("fpm-ran"));
    const auto program = [&](const QString &name, const QString &api, const QByteArray &extra) {
        const QString path = folder.filePath(name);
        test::writeFile(
            path,
            "#!/bin/sh\ntouch " + ran.toUtf8() + "-" + name.toUtf8() + "\nprintf '%s' '" +
                banner(QStringLiteral("8.2.32"), api, QStringLiteral("Copyright (c) The PHP Group"))
                    .toUtf8() +
                "'\n" + extra + "\n",
            0755);
        return path;
    };
    const QString cli = BuildProviderBanner::cliServerAPI;
    const QString fpm = BuildProviderBanner::fpmServerAPI;
    const QString bannerMessage = QStringLiteral(
        "The completed PHP release is missing KIV's build provider or the upstream version credits.");
    const QString warningMessage = QStringLiteral("The KIV PHP version banner emitted a startup warning.");
    struct Case
    {
        const char *label;
        QString cliAPI;
        QByteArray cliExtra;
        QString fpmAPI;
        QByteArray fpmExtra;
        QString message;
        bool fpmRuns;
    };
    const Case cases[] = {
        {"both right", cli, {}, fpm, {}, {}, true},
        {"a warning after a right banner", cli, "printf 'W' >&2", fpm, {}, warningMessage, false},
        {"a warning after a wrong banner", fpm, "printf 'W' >&2", fpm, {}, bannerMessage, false},
        {"a failing CLI",
         cli,
         "echo 'cannot start' >&2; exit 3",
         fpm,
         {},
         QStringLiteral("cannot start"),
         false},
        {"PHP-FPM with the CLI's banner", cli, {}, cli, {}, bannerMessage, true},
        {"a warning from PHP-FPM", cli, {}, fpm, "printf 'W' >&2", warningMessage, true},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString suffix = QString::number(++index);
        const QString php = program(QStringLiteral("php") + suffix, c.cliAPI, c.cliExtra);
        const QString phpFPM = program(QStringLiteral("fpm") + suffix, c.fpmAPI, c.fpmExtra);
        QString message;
        try {
            syncWait(
                BuildProviderBanner::validateBuildProvider(php, phpFPM, QStringLiteral("8.2.32"), {}, {}));
        } catch (const KIVError &error) {
            message = error.message();
        }
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(QFileInfo::exists(ran + QStringLiteral("-fpm") + suffix), c.fpmRuns);
    }
}

} // namespace
} // namespace kiv
