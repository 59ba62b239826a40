#include "core/services/instances/ServiceDatabaseCredentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "core/services/ServiceTestSupport.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace ServiceDatabaseCredentials;

const QString credentialsPassword = QString(64, u'C');
const QString unavailable =
    u"KIV’s private database credentials are unavailable. Restore the service’s credential "
    "file before connecting. Existing application accounts are unchanged."_s;

class DatabaseCredentials : public testing::Test
{
protected:
    DatabaseCredentials()
        : m_root(m_folder.path())
        , m_instance(ServiceInstance::make(QUuid::createUuid(), u"M"_s, ServiceKind::mysql, 3307,
                                           u"Default"_s, false, false, QDateTime::currentDateTimeUtc(),
                                           u"kiv"_s, false))
    {
        QDir().mkpath(folder());
        ::chmod(QFile::encodeName(folder()).constData(), 0700);
    }
    QString folder() const { return m_root.serviceFolder(m_instance.id); }
    QString file(const char *name) const { return folder() + u'/' + QString::fromLatin1(name); }

    test::TemporaryDataRoot m_folder;
    DataRoot m_root;
    ServiceInstance m_instance;
};

TEST_F(DatabaseCredentials, SignsInAsRootOnlyWhileNoAccountFileExists)
{
    EXPECT_EQ(readMySQL(m_instance, m_root), (Credentials{u"root"_s, QString()}));
    EXPECT_EQ(mysqlArguments(m_instance, m_root),
              (QStringList{u"--no-defaults"_s, u"--user=root"_s, u"--skip-password"_s, u"--protocol=TCP"_s,
                           u"--host=127.0.0.1"_s, u"--port=3307"_s}));
    test::writeFile(file(".mysql-management-enabled"), "1\n", 0600);
    EXPECT_EQ(test::outcome([&] { (void)readMySQL(m_instance, m_root); }), unavailable);
}

TEST_F(DatabaseCredentials, StoresAnAccountPrivatelyAndRewritesItsOptionFile)
{
    installMySQL(u"kiv_import_shop"_s, credentialsPassword, m_instance, m_root);
    for (const char *name : {"mysql-client.json", "mysql-client.cnf", ".mysql-management-enabled"}) {
        struct stat status = {};
        ASSERT_EQ(::lstat(QFile::encodeName(file(name)).constData(), &status), 0) << name;
        EXPECT_EQ(status.st_mode & 07777, 0600U) << name;
    }
    QFile json(file("mysql-client.json"));
    ASSERT_TRUE(json.open(QIODevice::ReadOnly));
    EXPECT_EQ(json.readAll(),
              "{\"username\":\"kiv_import_shop\",\"password\":\"" + credentialsPassword.toUtf8() + "\"}");

    QFile::remove(file("mysql-client.cnf"));
    const QStringList arguments = mysqlArguments(m_instance, m_root);
    EXPECT_EQ(arguments.first(), u"--defaults-file="_s + file("mysql-client.cnf"));
    QFile options(file("mysql-client.cnf"));
    ASSERT_TRUE(options.open(QIODevice::ReadOnly));
    EXPECT_EQ(options.readAll(),
              "[client]\nuser=kiv_import_shop\npassword=" + credentialsPassword.toUtf8() + "\n");

    ServiceInstance redis = m_instance;
    redis.kind = ServiceKind::redis;
    redis.id = QUuid::createUuid();
    EXPECT_EQ(test::outcome([&] { installMySQL(u"kiv_import_x"_s, credentialsPassword, redis, m_root); }),
              u"This service does not use MySQL credentials."_s);
    EXPECT_FALSE(QFile::exists(m_root.serviceFolder(redis.id)));
}

TEST_F(DatabaseCredentials, ValidatesAccountsByTheirWholeForm)
{
    struct Case
    {
        QString user;
        QString password;
        bool valid;
    };
    const Case cases[] = {
        {u"kiv_import_"_s, credentialsPassword, false},
        {u"kiv_import_"_s + QString(20, u'a'), credentialsPassword, true},
        {u"kiv_import_"_s + QString(21, u'a'), credentialsPassword, false},
        {u"kiv_import_a-b"_s, credentialsPassword, false},
        {u"kiv_import_a\n"_s, credentialsPassword, false},
        {u"kiv_import_a"_s, QString(63, u'a'), false},
        {u"kiv_import_a"_s, QString(65, u'a'), false},
        {u"kiv_import_a"_s, QString(64, u'F'), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user.toStdString());
        EXPECT_EQ(isValid({c.user, c.password}), c.valid);
    }
}

TEST_F(DatabaseCredentials, RefusesACredentialFileOthersCouldHaveTouched)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
    installMySQL(u"kiv_import_shop"_s, credentialsPassword, m_instance, m_root);
    const QString path = file("mysql-client.json");
    QFile original(path);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    const QByteArray good = original.readAll();
    struct Case
    {
        const char *label;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"readable by others", [&] { ::chmod(QFile::encodeName(path).constData(), 0644); }},
        {"second hard link",
         [&] { ::link(QFile::encodeName(path).constData(), QFile::encodeName(file("other")).constData()); }},
        {"empty", [&] { test::writeFile(path, "", 0600); }},
        {"too large", [&] { test::writeFile(path, QByteArray(4096, ' '), 0600); }},
        {"symbolic link",
         [&] {
             test::writeFile(file("target"), good, 0600);
             QFile::remove(path);
             QFile::link(file("target"), path);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QFile::remove(path);
        QFile::remove(file("other"));
        test::writeFile(path, good, 0600);
        c.damage();
        EXPECT_EQ(test::outcome([&] { (void)readMySQL(m_instance, m_root); }), unavailable);
    }
}

} // namespace
} // namespace kiv
