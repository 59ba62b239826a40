#include "core/externaldb/ServiceMigrationManager.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(ServiceMigrationManager, ReadsTheFirstReleaseAfterTheEnginesKeyword)
{
    struct Case
    {
        const char *label;
        QString output;
        QString release;
    };
    const Case cases[] = {
        {"PostgreSQL with parenthesis", u"postgres (PostgreSQL) 15.8 (Debian 15.8-0+deb12u1)"_s, u"15.8"_s},
        {"three parts", u"postgres (PostgreSQL) 16.4.1"_s, u"16.4.1"_s},
        {"suffix left out", u"mariadbd  Ver 10.11.6-MariaDB-0+deb12u1 for debian-linux-gnu"_s, u"10.11.6"_s},
        {"first match wins", u"mysql  Ver 8.0 Distrib 8.0.36, for Linux"_s, u"8.0"_s},
        {"capitals", u"MYSQLD  VER 8.4.2 (MySQL Community Server - GPL)"_s, u"8.4.2"_s},
        {"bare major", u"postgres (PostgreSQL) 16"_s, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ServiceMigrationManager::releaseIn(c.output), c.release);
    }
}

TEST(ServiceMigrationManager, ProbesTheProgramAndRequiresSuccessAndARelease)
{
    QTemporaryDir folder;
    const auto program = [&](const char *name, const QByteArray &script) {
        const QString path = folder.filePath(QString::fromLatin1(name));
        test::writeFile(path, "#!/bin/sh\n" + script, 0755);
        return path;
    };
    EXPECT_EQ(
        syncWait(ServiceMigrationManager::release(program("stderr", "echo 'mysqld  Ver 8.0.39' >&2\n"))),
        u"8.0.39"_s);
    const auto failure = [](const QString &path) {
        try {
            syncWait(ServiceMigrationManager::release(path));
        } catch (const KIVError &error) {
            return error.message();
        }
        return QString();
    };
    EXPECT_EQ(failure(program("none", "echo 'postgres (PostgreSQL) 16'\n")),
              u"The database binary did not report a recognizable version."_s);
    const QString failed = failure(program("failing", "echo 'postgres (PostgreSQL) 16.4'\nexit 3\n"));
    EXPECT_FALSE(failed.isEmpty());
    EXPECT_NE(failed, u"The database binary did not report a recognizable version."_s);

    for (const ServiceKind kind : allServiceKinds()) {
        EXPECT_EQ(ServiceMigrationManager::supports(kind), kind == ServiceKind::postgresql ||
                                                               kind == ServiceKind::mysql ||
                                                               kind == ServiceKind::mariaDB);
    }
}

} // namespace
} // namespace kiv
