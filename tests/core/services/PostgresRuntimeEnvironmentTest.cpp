#include "core/services/processes/PostgresRuntimeEnvironment.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

class PostgresRuntimeEnvironmentTest : public testing::Test
{
protected:
    /// A program file at `relative` and libpq in each of `libraries`, all below the temporary folder.
    QString install(const QString &relative, const QStringList &libraries = {})
    {
        test::writeFile(path(relative), "#!/bin/sh\n", 0755);
        for (const QString &library : libraries) {
            test::writeFile(path(library) + u"/libpq.so.5"_s, "elf");
        }
        return path(relative);
    }
    QString path(const QString &relative) const { return m_folder.path() + u'/' + relative; }
    QString variable(const QString &program) const
    {
        const EnvironmentMap environment = PostgresRuntimeEnvironment::forExecutable(program);
        const auto found = environment.find(u"LD_LIBRARY_PATH"_s);
        return found == environment.end() ? QString() : found->second;
    }

    QTemporaryDir m_folder;
};

TEST_F(PostgresRuntimeEnvironmentTest, ListsTheInstallationsOwnLibraryFoldersThatHoldTheClientLibrary)
{
    const QString versioned = u"postgresql@17/17.2/"_s;
    const QString psql =
        install(versioned + u"bin/psql"_s,
                {versioned + u"lib"_s, versioned + u"lib/postgresql@17"_s, versioned + u"lib/postgresql"_s});
    EXPECT_EQ(variable(psql),
              QStringList({path(versioned + u"lib"_s), path(versioned + u"lib/postgresql@17"_s),
                           path(versioned + u"lib/postgresql"_s)})
                  .join(u':'));

    // Reached through a link from a command folder: the real installation's folders count.
    ASSERT_TRUE(QDir().mkpath(path(u"commands"_s)));
    ASSERT_TRUE(QFile::link(psql, path(u"commands/psql"_s)));
    EXPECT_EQ(variable(path(u"commands/psql"_s)), variable(psql));

    // A package's lib/postgresql that is the lib folder itself is listed once.
    const QString server = install(u"payload/bin/postgres"_s, {u"payload/lib"_s});
    ASSERT_TRUE(QFile::link(path(u"payload/lib"_s), path(u"payload/lib/postgresql"_s)));
    EXPECT_EQ(variable(server), path(u"payload/lib"_s));
}

TEST_F(PostgresRuntimeEnvironmentTest, GivesNothingWhereNoFolderQualifies)
{
    struct Case
    {
        const char *label;
        QString program;
        QStringList libraries;
    };
    const Case cases[] = {
        {"a program outside the list", u"a/bin/pg_upgrade"_s, {u"a/lib"_s}},
        {"not in a bin folder", u"b/sbin/postgres"_s, {u"b/lib"_s}},
        {"a library folder without libpq", u"c/bin/postgres"_s, {}},
        {"a folder name with the list separator", u"d:e/bin/psql"_s, {u"d:e/lib"_s}},
        {"Debian's layout", u"postgresql/15/bin/postgres"_s, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.program.startsWith(u"c/"_s)) {
            ASSERT_TRUE(QDir().mkpath(path(u"c/lib"_s)));
        }
        EXPECT_TRUE(PostgresRuntimeEnvironment::forExecutable(install(c.program, c.libraries)).empty());
    }
    // A versioned folder that is not named exactly "postgresql@<digits>" adds no candidate.
    const QString beta =
        install(u"postgresql@17beta/17.0/bin/psql"_s, {u"postgresql@17beta/17.0/lib/postgresql@17beta"_s});
    EXPECT_TRUE(PostgresRuntimeEnvironment::forExecutable(beta).empty());
}

} // namespace
} // namespace kiv
