#include "core/externaldb/connections/ExternalDatabasePostgresAuthPolicy.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString unchanged = u" KIV has left the original installation unchanged."_s;

QString parsed(const QString &text, const QStringList &roles = {u"shop"_s, u"blog"_s})
{
    QString result;
    const QString outcome = test::outcome(
        [&] { result = ExternalDatabasePostgresAuthPolicy::parse(text, roles).rules.join(u'|'); });
    return outcome == u"ok"_s ? result : outcome;
}

TEST(ExternalDatabasePostgresAuthPolicy, CarriesOnlyLoopbackRulesOfTheCarriedRoles)
{
    struct Case
    {
        const char *label;
        QString line;
        QString outcome;
    };
    const Case cases[] = {
        {"comments only", u"# nothing\n\n   \n"_s, u""_s},
        {"other network", u"host all all 10.0.0.0/8 md5"_s, u""_s},
        {"everywhere", u"host all shop 0.0.0.0/0 md5"_s, u"host all shop 127.0.0.1/32 md5"_s},
        {"all addresses", u"host all shop all trust"_s,
         u"host all shop 127.0.0.1/32 trust|host all shop ::1/128 trust"_s},
        {"netmask", u"host all shop 127.0.0.1 255.0.0.0 scram-sha-256"_s,
         u"host all shop 127.0.0.1/32 scram-sha-256"_s},
        {"all users", u"local all all md5"_s, u"local all \"blog\",\"shop\" md5"_s},
        {"one carried user", u"local all shop,other md5"_s, u"local all shop md5"_s},
        {"no carried user", u"local all other md5"_s, u""_s},
        {"groups", u"local all +other,+pg_read,+\"shop\" md5"_s, u"local all +pg_read,+\"shop\" md5"_s},
        {"quoted role and hash", u"local \"a#b\" \"shop\" md5"_s, u"local \"a#b\" \"shop\" md5"_s},
        {"distant SSL", u"hostssl all shop 10.0.0.0/8 peer"_s, u""_s},
        {"local SSL", u"hostssl all shop 127.0.0.1/32 md5"_s,
         u"Local SSL or GSS authentication needs a manual migration."_s + unchanged},
        {"peer", u"local all shop peer"_s,
         u"Local authentication methods or options require a manual migration."_s + unchanged},
        {"option", u"local all shop md5 clientcert=verify-full"_s,
         u"Local authentication methods or options require a manual migration."_s + unchanged},
        {"three words", u"local all shop"_s,
         u"An authentication rule could not be represented safely."_s + unchanged},
        {"host name", u"host all shop samehost md5"_s,
         u"Hostname or interface-based address rules need a manual migration."_s + unchanged},
        {"long prefix", u"host all shop 127.0.0.1/33 md5"_s,
         u"An authentication network could not be verified."_s + unchanged},
        {"prefix and netmask", u"host all shop 127.0.0.1/8 255.0.0.0 md5"_s,
         u"An authentication netmask could not be verified."_s + unchanged},
        {"doubled comma", u"local all shop,,blog md5"_s,
         u"An authentication selector is empty."_s + unchanged},
        {"open quote", u"local all \"shop md5"_s,
         u"An authentication selector has an unterminated quote."_s + unchanged},
        {"continuation", u"# comment \\"_s,
         u"Line continuations need a manual authentication review."_s + unchanged},
        {"include", u"include other.conf"_s,
         u"Included authentication files need a manual migration."_s + unchanged},
        {"regular expression", u"local all /^s md5"_s,
         u"Included or regular-expression user selectors need a manual migration."_s + unchanged},
        {"database file", u"local @dbs shop md5"_s,
         u"Included or regular-expression database selectors need a manual migration."_s + unchanged},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(parsed(c.line), c.outcome);
    }
    EXPECT_EQ(parsed(u"local all shop md5"_s, {QString(256, u'r')}),
              u"The imported PostgreSQL identities could not be verified."_s + unchanged);
}

TEST(ExternalDatabasePostgresAuthPolicy, WritesTheDestinationFileAroundTheRules)
{
    const ExternalDatabasePostgresAuthPolicy policy{{u"local all shop md5"_s}};
    EXPECT_EQ(policy.contents(u"kiv\"admin"_s),
              u"# KIV management is local. Imported accounts retain the original authentication policy.\n"
              u"local all \"kiv\"\"admin_admin\" trust\nhost all \"kiv\"\"admin_admin\" all reject\n"
              u"local all \"kiv\"\"admin\" trust\nhost all \"kiv\"\"admin\" 127.0.0.1/32 trust\n"
              u"host all \"kiv\"\"admin\" ::1/128 trust\nlocal all shop md5\nlocal all all reject\n"
              u"host all all 127.0.0.1/32 reject\nhost all all ::1/128 reject\n"_s);
}

TEST(ExternalDatabasePostgresAuthPolicy, FindsTheAuthenticationFileOfADataFolder)
{
    QTemporaryDir data;
    const auto write = [&](const QString &name, const QByteArray &text) {
        QFile file(data.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    };
    write(u"postgresql.conf"_s, "port = 5432\nhba_file = 'conf/hba.conf' # moved\n");
    EXPECT_EQ(ExternalDatabasePostgresAuthPolicy::sourceHBA(data.path()), data.filePath(u"conf/hba.conf"_s));
    write(u"postgresql.auto.conf"_s, "hba_file = '/etc/later.conf'\n");
    EXPECT_EQ(ExternalDatabasePostgresAuthPolicy::sourceHBA(data.path()), u"/etc/later.conf"_s);
    write(u"postmaster.opts"_s,
          "/usr/lib/postgresql/15/bin/postgres \"-D\" \"/data\" \"-c\" \"hba_file=/etc/cli.conf\"\n");
    EXPECT_EQ(ExternalDatabasePostgresAuthPolicy::sourceHBA(data.path()), u"/etc/cli.conf"_s);
    write(u"postmaster.opts"_s, "/usr/lib/postgresql/15/bin/postgres \"--hba-file=cli.conf\"\n");
    EXPECT_EQ(test::outcome([&] { ExternalDatabasePostgresAuthPolicy::sourceHBA(data.path()); }),
              u"Relative or ambiguous command-line authentication paths need a manual migration."_s +
                  unchanged);
    QFile::remove(data.filePath(u"postmaster.opts"_s));
    write(u"postgresql.auto.conf"_s, "hba_file = /etc/unquoted.conf\n");
    EXPECT_EQ(test::outcome([&] { ExternalDatabasePostgresAuthPolicy::sourceHBA(data.path()); }),
              u"The source authentication path could not be verified."_s + unchanged);
    write(u"postgresql.auto.conf"_s, "include 'more.conf'\n");
    EXPECT_EQ(test::outcome([&] { ExternalDatabasePostgresAuthPolicy::sourceHBA(data.path()); }),
              u"Included PostgreSQL settings need a manual authentication review."_s + unchanged);
}

} // namespace
} // namespace kiv
