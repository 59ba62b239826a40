#include "core/phpbuild/ManagedPHPParityDependencies.h"

#include <system_error>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/php/PHPConfiguration.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

QByteArray parityDependencyFile(const QString &path)
{
    return test::readFile(path);
}

void write(const QString &path, const QByteArray &bytes)
{
    test::writeFile(path, bytes, 0600);
}

/// Unpacked stand-ins of the five archives holding their licence files, and a gettext configure
/// that fails, so that a preparation stops at its first step.
std::map<QString, QString> fakeSources(const QString &root)
{
    const std::map<QString, QStringList> licences{
        {QStringLiteral("gettext"), {QStringLiteral("gettext-runtime/intl/COPYING.LIB")}},
        {QStringLiteral("imagemagick"), {QStringLiteral("LICENSE"), QStringLiteral("NOTICE")}},
        {QStringLiteral("ldap"), {QStringLiteral("LICENSE"), QStringLiteral("COPYRIGHT")}},
        {QStringLiteral("imap"), {QStringLiteral("LICENSE"), QStringLiteral("NOTICE")}},
        {QStringLiteral("unixodbc"), {QStringLiteral("COPYING")}},
    };
    std::map<QString, QString> sources;
    for (const auto &[name, files] : licences) {
        sources[name] = root + QLatin1Char('/') + name;
        for (const QString &file : files) {
            write(sources[name] + QLatin1Char('/') + file, (name + QLatin1Char(' ') + file).toUtf8());
        }
    }
    const QString configure = sources[QStringLiteral("gettext")] + QStringLiteral("/configure");
    write(configure, "#!/bin/sh\necho \"configure $1\"\nexit 3\n");
    QFile::setPermissions(configure, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    return sources;
}

const EnvironmentMap buildEnvironment{{QStringLiteral("SDKROOT"), QStringLiteral("/")}};

QString preparationFailure(std::map<QString, QString> sources, const QString &work,
                           EnvironmentMap environment, QStringList *progress = nullptr)
{
    try {
        syncWait(ManagedPHPParityDependencies::prepare(std::move(sources), work + QStringLiteral("/prefix"),
                                                       work, std::move(environment),
                                                       [progress](const QString &line) {
                                                           if (progress != nullptr) {
                                                               *progress << line;
                                                           }
                                                       },
                                                       {}));
    } catch (const KIVError &error) {
        return error.message();
    }
    return {};
}

TEST(ManagedPHPParityDependencies, RefusesAnIncompleteSourcesMapOrEnvironmentBeforeMakingAnything)
{
    QTemporaryDir work;
    const std::map<QString, QString> sources = fakeSources(work.filePath(QStringLiteral("sources")));
    std::map<QString, QString> withoutIMAP = sources;
    withoutIMAP.erase(QStringLiteral("imap"));
    const QString noRoot =
        QStringLiteral("The PHP library preparation has no system root (SDKROOT) in its build environment.");
    struct Case
    {
        const char *label;
        std::map<QString, QString> sources;
        EnvironmentMap environment;
        QString message;
    };
    const Case cases[] = {
        {"a package missing", withoutIMAP, buildEnvironment,
         QStringLiteral("The PHP library preparation has no unpacked source of imap.")},
        {"no system root", sources, {{QStringLiteral("CFLAGS"), QStringLiteral("-O2")}}, noRoot},
        {"an empty system root", sources, {{QStringLiteral("SDKROOT"), QString()}}, noRoot},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(preparationFailure(c.sources, work.path(), c.environment), c.message);
        EXPECT_FALSE(QFileInfo::exists(work.filePath(QStringLiteral("parity-logs"))));
        EXPECT_FALSE(QFileInfo::exists(work.filePath(QStringLiteral("prefix"))));
    }
}

TEST(ManagedPHPParityDependencies, CopiesTheLicencesBeforeTheFirstBuildAndKeepsAnExistingCopy)
{
    QTemporaryDir work;
    const std::map<QString, QString> sources = fakeSources(work.filePath(QStringLiteral("sources")));
    write(work.filePath(QStringLiteral("prefix/source-licenses/ldap/LICENSE")), "kept");

    QStringList progress;
    const QString message = preparationFailure(sources, work.path(), buildEnvironment, &progress);
    EXPECT_EQ(message, QStringLiteral("PHP library preparation failed during 1-build-gettext-configure.\n"
                                      "configure --prefix=") +
                           work.filePath(QStringLiteral("prefix")) + QStringLiteral("\n\n"));
    EXPECT_EQ(progress, QStringList{QStringLiteral("Building PHP library: gettext\u2026")});
    EXPECT_TRUE(
        QFileInfo::exists(work.filePath(QStringLiteral("parity-logs/1-build-gettext-configure.log"))));

    const QString licences = work.filePath(QStringLiteral("prefix/source-licenses/"));
    EXPECT_EQ(parityDependencyFile(licences + QStringLiteral("ldap/LICENSE")), "kept");
    for (const char *copy : {"gettext/COPYING.LIB", "imagemagick/LICENSE", "imagemagick/NOTICE",
                             "ldap/COPYRIGHT", "imap/LICENSE", "imap/NOTICE", "unixodbc/COPYING"}) {
        EXPECT_TRUE(QFileInfo(licences + QString::fromLatin1(copy)).isFile()) << copy;
    }
}

TEST(ManagedPHPParityDependencies, FailsOnAMissingLicenceBeforeAnyBuild)
{
    QTemporaryDir work;
    const std::map<QString, QString> sources = fakeSources(work.filePath(QStringLiteral("sources")));
    QFile::remove(sources.at(QStringLiteral("imap")) + QStringLiteral("/NOTICE"));
    EXPECT_THROW(syncWait(ManagedPHPParityDependencies::prepare(
                     sources, work.filePath(QStringLiteral("prefix")), work.path(), buildEnvironment,
                     [](const QString &) {}, {})),
                 std::system_error);
    EXPECT_TRUE(QDir(work.filePath(QStringLiteral("parity-logs"))).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(work.filePath(QStringLiteral("build-gettext"))));
}

TEST(ManagedPHPParityDependencies, KeepsTheGettextAndUnixODBCArchivesOnce)
{
    QTemporaryDir work;
    const QString prefix = work.filePath(QStringLiteral("prefix"));
    const QString archive = work.filePath(QStringLiteral("download"));
    write(archive, "first");
    for (const ManagedPHPDependencyBuilder::Package &package : ManagedPHPParityDependencies::sources()) {
        ManagedPHPParityDependencies::preserveSourceArchive(package, archive, prefix);
    }
    write(archive, "second");
    ManagedPHPParityDependencies::preserveSourceArchive(ManagedPHPParityDependencies::sources().front(),
                                                        archive, prefix);
    QDir kept(prefix + QStringLiteral("/source-licenses/sources"));
    EXPECT_EQ(kept.entryList(QDir::Files, QDir::Name),
              (QStringList{QStringLiteral("gettext_0.21.orig.tar.xz"),
                           QStringLiteral("unixodbc_2.3.11.orig.tar.gz")}));
    EXPECT_EQ(parityDependencyFile(kept.filePath(QStringLiteral("gettext_0.21.orig.tar.xz"))), "first")
        << "a kept archive is never replaced";
}

} // namespace
} // namespace kiv
