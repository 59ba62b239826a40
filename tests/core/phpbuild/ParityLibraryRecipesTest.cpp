#include "core/phpbuild/ParityLibraryRecipes.h"

#include <system_error>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/php/PHPConfiguration.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

QByteArray recipeFile(const QString &path)
{
    return test::readFile(path);
}

void writeRecipeFile(const QString &path, const QByteArray &bytes)
{
    test::writeFile(path, bytes, 0600);
}

TEST(ParityLibraryRecipes, IMAPCompilerFlagsStartWithTheEnvironmentsOwnCFLAGS)
{
    const QString rest = QStringLiteral(" -fPIC -DOPENSSL_1_1_0 -DOPENSSL_API_COMPAT=0x10100000L");
    struct Case
    {
        const char *label;
        EnvironmentMap environment;
        QString flags;
    };
    const Case cases[] = {
        {"set",
         {{QStringLiteral("CFLAGS"), QStringLiteral("-O3 -march=x86-64")}},
         QStringLiteral("-O3 -march=x86-64")},
        {"unset", {}, QStringLiteral("-O2")},
        {"empty is used, not replaced", {{QStringLiteral("CFLAGS"), QString()}}, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ParityLibraryRecipes::imapCompilerFlags(c.environment), c.flags + rest);
    }
}

TEST(ParityLibraryRecipes, EditsThePkgConfigFilesOfUnixODBCAndCurl)
{
    struct Case
    {
        const char *label;
        QString (*edit)(QString);
        QString before;
        QString after;
    };
    const Case cases[] = {
        {"libltdl archive removed", ParityLibraryRecipes::withoutLibltdlArchive,
         QStringLiteral("Libs.private: $(top_build_prefix)libltdl/libltdlc.la  -lpthread\n"),
         QStringLiteral("Libs.private:   -lpthread\n")},
        {"odbc.pc without it unchanged", ParityLibraryRecipes::withoutLibltdlArchive,
         QStringLiteral("Libs.private: -lpthread\n"), QStringLiteral("Libs.private: -lpthread\n")},
        {"before another word", ParityLibraryRecipes::withLberAfterLdap,
         QStringLiteral("Libs.private: -lldap -lz\n"), QStringLiteral("Libs.private: -lldap -llber -lz\n")},
        {"at the end of a line", ParityLibraryRecipes::withLberAfterLdap,
         QStringLiteral("Libs.private: -lldap\n"), QStringLiteral("Libs.private: -lldap -llber\n")},
        {"at the end of the text", ParityLibraryRecipes::withLberAfterLdap, QStringLiteral("-lz -lldap"),
         QStringLiteral("-lz -lldap -llber")},
        {"-lldap_r is another library", ParityLibraryRecipes::withLberAfterLdap,
         QStringLiteral("-lldap_r -lz"), QStringLiteral("-lldap_r -lz")},
        {"a second run adds a second -llber", ParityLibraryRecipes::withLberAfterLdap,
         QStringLiteral("-lldap -llber -lz"), QStringLiteral("-lldap -llber -llber -lz")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.edit(c.before), c.after);
    }

    QTemporaryDir prefix;
    EXPECT_THROW(ParityLibraryRecipes::addLberToCurl(prefix.path()), std::system_error)
        << "a prefix without libcurl.pc";
}

/// A c-client tree as the IMAP make leaves it: headers in c-client (links into src, as the
/// build makes them) and in src/osdep/unix, some of them under the same name.
class IMAPTree : public testing::Test
{
protected:
    void SetUp() override
    {
        writeRecipeFile(tree(QStringLiteral("src/c-client/mail.h")), "c-client mail.h");
        writeRecipeFile(tree(QStringLiteral("src/osdep/unix/mail.h")), "osdep mail.h");
        writeRecipeFile(tree(QStringLiteral("src/osdep/unix/os_slx.h")), "os_slx.h");
        writeRecipeFile(tree(QStringLiteral("src/osdep/unix/notes.H")), "not a header");
        writeRecipeFile(tree(QStringLiteral("c-client/linkage.c")), "source");
        writeRecipeFile(tree(QStringLiteral("c-client/linkage.h")), "linkage.h");
        ASSERT_TRUE(
            QFile::link(QStringLiteral("../src/c-client/mail.h"), tree(QStringLiteral("c-client/mail.h"))));
    }
    QString tree(const QString &path) const { return m_work.filePath(QStringLiteral("imap/") + path); }
    QString prefix(const QString &path) const { return m_work.filePath(QStringLiteral("prefix/") + path); }
    QString install(const ProcessResult &make) const
    {
        try {
            ParityLibraryRecipes::installIMAPLibrary(m_work.filePath(QStringLiteral("imap")),
                                                     m_work.filePath(QStringLiteral("prefix")), make);
        } catch (const KIVError &error) {
            return error.message();
        }
        return {};
    }

    QTemporaryDir m_work;
};

TEST_F(IMAPTree, InstallsTheLibraryAndHeadersWhateverMakesStatus)
{
    writeRecipeFile(tree(QStringLiteral("c-client/c-client.a")), "!<arch>\n");
    QDir().mkpath(prefix(QStringLiteral("lib")));
    EXPECT_EQ(install({.exitCode = 2, .stdout = QStringLiteral("imapd failed to link")}), QString());
    EXPECT_EQ(recipeFile(prefix(QStringLiteral("lib/libc-client.a"))), "!<arch>\n");
    EXPECT_EQ(
        QDir(prefix(QStringLiteral("include/c-client"))).entryList(QDir::Files, QDir::Name),
        (QStringList{QStringLiteral("linkage.h"), QStringLiteral("mail.h"), QStringLiteral("os_slx.h")}));
    EXPECT_EQ(recipeFile(prefix(QStringLiteral("include/c-client/mail.h"))), "c-client mail.h")
        << "c-client's header wins, copied as a file rather than as its link";
    EXPECT_FALSE(QFileInfo(prefix(QStringLiteral("include/c-client/mail.h"))).isSymLink());

    EXPECT_THROW(install({}), std::system_error) << "an installed library is never replaced";
}

TEST_F(IMAPTree, FailsWithTheOutputsTailWhenMakeLeftNoLibrary)
{
    const ProcessResult make{.exitCode = 0,
                             .stdout = QString(5'000, QLatin1Char('o')),
                             .stderr = QString(3'000, QLatin1Char('e'))};
    EXPECT_EQ(install(make), QStringLiteral("The IMAP client library could not be built.\n") +
                                 QString(3'000, QLatin1Char('o')) + QString(3'000, QLatin1Char('e')));
    EXPECT_FALSE(QFileInfo::exists(prefix(QStringLiteral("lib"))));
}

/// PHP's imap extension defines the callbacks of the older toolkit only; the library brings a
/// default for the OAuth2 one, once, which a program that defines nothing links and runs with.
TEST(ParityLibraryRecipes, GivesTheToolkitADefaultLoginMethodOnce)
{
    QTemporaryDir tree;
    const QString file = tree.filePath(QStringLiteral("src/c-client/auth_oa2.c"));
    QDir().mkpath(QFileInfo(file).absolutePath());
    PHPConfiguration::writePrivate(
        "typedef struct { int port; } NETMBX;\n"
        "void mm_login_method (NETMBX *mb, char *user, void *info, long trial, char *method);\n"
        "int authenticate (void) { NETMBX mb; mm_login_method (&mb, 0, 0, 0, \"XOAUTH2\"); return 7; }\n",
        file);
    ParityLibraryRecipes::addDefaultLoginMethod(tree.path());
    ParityLibraryRecipes::addDefaultLoginMethod(tree.path());
    QFile edited(file);
    ASSERT_TRUE(edited.open(QIODevice::ReadOnly));
    const QByteArray text = edited.readAll();
    EXPECT_EQ(text.count("__attribute__((weak)) mm_login_method"), 1);

    const QString program = tree.filePath(QStringLiteral("probe"));
    const QString main = tree.filePath(QStringLiteral("main.c"));
    PHPConfiguration::writePrivate(
        "int authenticate (void);\nint main (void) { return authenticate () == 7 ? 0 : 1; }\n", main);
    EXPECT_EQ(QProcess::execute(QStringLiteral("/usr/bin/gcc"), {file, main, QStringLiteral("-o"), program}),
              0);
    EXPECT_EQ(QProcess::execute(program, {}), 0);
}

} // namespace
} // namespace kiv
