#include "core/routing/LocalCertificateTrust.h"

#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/routing/GatewayCertificate.h"
#include "support/HelperSetupStandIn.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

QByteArray trustFileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QString certutilListing(const QString &database)
{
    QProcess certutil;
    certutil.start(u"certutil"_s, {u"-L"_s, u"-d"_s, u"sql:"_s + database});
    certutil.waitForFinished(10'000);
    return QString::fromUtf8(certutil.readAllStandardOutput());
}

/// A temporary home with its own NSS database and an authority made by the real mkcert, which
/// also issues the gateway certificate for blog.test.
class LocalCertificateTrustTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString mkcert = QStandardPaths::findExecutable(u"mkcert"_s);
        if (mkcert.isEmpty() || QStandardPaths::findExecutable(u"certutil"_s).isEmpty()) {
            GTEST_SKIP() << "mkcert and certutil are needed";
        }
        GatewayCertificate gateway(root, [mkcert] { return std::optional<QString>(mkcert); });
        server =
            trustFileBytes(syncWait(gateway.prepare({u"blog.test"_s}, {}, CancellationToken())).certificate);
        authority =
            LocalCertificateTrust::certificate(trustFileBytes(LocalCertificateTrust::authorityPath(root)));
    }

    bool isTrusted() { return syncWait(LocalCertificateTrust::isTrusted(root, store, CancellationToken())); }
    void ensureTrusted(const NssTrustStore &with)
    {
        syncWait(LocalCertificateTrust::ensureTrusted(root, with, CancellationToken()));
    }
    void removeTrust() { syncWait(LocalCertificateTrust::removeUserTrust(root, store, CancellationToken())); }
    bool verifies(const QString &host)
    {
        return syncWait(
            LocalCertificateTrust::verifiesServerCertificate(root, store, server, host, CancellationToken()));
    }

    QTemporaryDir home;
    DataRoot root{home.filePath(u"data"_s)};
    NssTrustStore store{NssTrustStore::userDefault(home.path())};
    QByteArray server;
    LocalCertificateTrust::Authority authority;
};

TEST_F(LocalCertificateTrustTest, TrustsTheAuthorityInTheUsersStoreAndTakesItAway)
{
    EXPECT_FALSE(isTrusted());
    EXPECT_FALSE(verifies(u"blog.test"_s)) << "not before the user's store trusts it";

    ensureTrusted(store);
    const QString listing = certutilListing(store.location().database);
    EXPECT_TRUE(listing.contains(authority.nickname())) << listing.toStdString();
    EXPECT_EQ(NssTrustStore::flagsInListing(listing, authority.nickname()), u"C,,"_s);
    EXPECT_TRUE(isTrusted());
    EXPECT_TRUE(verifies(u"blog.test"_s));
    EXPECT_FALSE(verifies(u"other.test"_s));

    ensureTrusted(store); // already trusted: nothing added twice
    EXPECT_EQ(certutilListing(store.location().database).count(authority.nickname()), 1);

    removeTrust();
    EXPECT_FALSE(certutilListing(store.location().database).contains(authority.nickname()));
    EXPECT_FALSE(isTrusted());
    removeTrust(); // nothing left to remove
}

TEST_F(LocalCertificateTrustTest, OnlyTrustsAnAuthorityTheStoreAlreadyHolds)
{
    // Stored without trust, as a declined or interrupted earlier attempt leaves it.
    ensureTrusted(store);
    QProcess::execute(u"certutil"_s, {u"-M"_s, u"-d"_s, u"sql:"_s + store.location().database, u"-n"_s,
                                      authority.nickname(), u"-t"_s, u",,"_s});
    EXPECT_FALSE(isTrusted());
    ensureTrusted(store);
    EXPECT_TRUE(isTrusted());
    EXPECT_EQ(certutilListing(store.location().database).count(authority.nickname()), 1);
}

TEST_F(LocalCertificateTrustTest, ReportsAStoreThatRefusesTheTrust)
{
    // A certutil that stores certificates but refuses every trust change, as a locked store does.
    const QString wrapper = home.filePath(u"certutil"_s);
    writeBytes(wrapper,
               "#!/bin/sh\ncase \" $* \" in *\" -M \"*) echo 'SEC_ERROR_READ_ONLY: security library: "
               "read-only database.' >&2; exit 255;; esac\nexec certutil \"$@\"\n");
    QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::ExeOwner);
    NssTrustStore::Location location = store.location();
    location.certutil = wrapper;
    try {
        ensureTrusted(NssTrustStore(location));
        FAIL() << "the refusal must be reported";
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(),
                  u"Local HTTPS trust was not approved. SEC_ERROR_READ_ONLY: security library: "
                  "read-only database."_s);
    }
    EXPECT_TRUE(certutilListing(store.location().database).contains(authority.nickname()))
        << "the added item stays";
}

TEST_F(LocalCertificateTrustTest, ChangesTheSystemStoreThroughOneApprovedCommandEach)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the set-up program runs as root only";
    }
    QTemporaryDir system;
    SystemTrustStore::Location location;
    location.certificateFolder = system.filePath(u"certificates"_s);
    location.update = system.filePath(u"update-ca-certificates"_s);
    QDir(system.path()).mkpath(u"certificates"_s);
    test::writeFile(location.update,
                    "#!/bin/sh\necho \"$*\" >> '" + system.filePath(u"updates"_s).toUtf8() + "'\n", 0755);
    test::installTrustSetupStandIn(system.path(), location);
    const SystemTrustStore systemStore(location);
    const QString prompts = system.filePath(u"pkexec-calls"_s);
    const QString authorityFile = QFileInfo(LocalCertificateTrust::authorityPath(root)).absoluteFilePath();

    syncWait(LocalCertificateTrust::trustSystemWide(root, systemStore, CancellationToken()));
    EXPECT_EQ(test::readFile(prompts),
              location.setupProgram.toUtf8() + " trust-authority " + authorityFile.toUtf8() + "\n")
        << "one approval asked for";
    EXPECT_EQ(LocalCertificateTrust::certificate(test::readFile(systemStore.certificatePath())).der,
              authority.der);
    EXPECT_TRUE(systemStore.certificatePath().endsWith(u".crt"_s));
    EXPECT_EQ(test::readFile(system.filePath(u"updates"_s)), "\n");

    test::writeFile(location.update, "#!/bin/sh\necho 'cannot write /etc/ssl/certs' >&2\nexit 1\n", 0755);
    QFile::remove(prompts);
    EXPECT_EQ(test::failure([&] {
                  syncWait(LocalCertificateTrust::removeSystemTrust(systemStore, CancellationToken()));
              }),
              u"KIV's local authority could not be removed from the system's certificates. cannot write "
              "/etc/ssl/certs"_s);
    EXPECT_EQ(test::readFile(prompts), location.setupProgram.toUtf8() + " untrust-authority\n");
    EXPECT_FALSE(QFile::exists(systemStore.certificatePath()));
    QFile::remove(prompts);
    EXPECT_NO_THROW(syncWait(LocalCertificateTrust::removeSystemTrust(systemStore, CancellationToken())));
    EXPECT_FALSE(QFile::exists(prompts)) << "nothing to remove, nobody asked";

    // The administrator dismisses the prompt.
    test::writeFile(location.elevation.front(), "#!/bin/sh\nexit 126\n", 0755);
    EXPECT_EQ(test::failure([&] {
                  syncWait(LocalCertificateTrust::trustSystemWide(root, systemStore, CancellationToken()));
              }),
              u"KIV's local authority could not be added to the system's certificates. An administrator did "
              "not approve the change."_s);
}

TEST(LocalCertificateTrust, ReadsTheFirstCertificateBlockOnly)
{
    QTemporaryDir folder;
    QProcess::execute(u"openssl"_s, {u"req"_s, u"-x509"_s, u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s,
                                     u"ec_paramgen_curve:P-256"_s, u"-nodes"_s, u"-subj"_s, u"/CN=Fixture"_s,
                                     u"-days"_s, u"2"_s, u"-keyout"_s, folder.filePath(u"key.pem"_s),
                                     u"-out"_s, folder.filePath(u"cert.pem"_s)});
    const QByteArray certificate = trustFileBytes(folder.filePath(u"cert.pem"_s));
    const QByteArray key = trustFileBytes(folder.filePath(u"key.pem"_s));
    ASSERT_FALSE(certificate.isEmpty());
    const QByteArray begin = "-----BEGIN CERTIFICATE-----";
    const QByteArray end = "-----END CERTIFICATE-----";
    QByteArray padded = certificate + "# ";
    padded += QByteArray(99'999 - padded.size(), 'x');

    struct Case
    {
        const char *label;
        QByteArray bytes;
        bool valid;
    };
    const Case cases[] = {
        {"plain", certificate, true},
        {"after a key and comments", key + "# the authority\n" + certificate, true},
        {"99,999 bytes", padded, true},
        {"100,000 bytes", padded + "x", false},
        {"end marker first", end + "\n" + certificate.mid(begin.size()), false},
        {"no certificate", key, false},
        {"garbage in the block", begin + "\n!!!!\n" + end + "\n", false},
        {"not UTF-8", certificate + "\xff\xfe", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.valid) {
            EXPECT_NO_THROW(LocalCertificateTrust::certificate(c.bytes));
        } else {
            EXPECT_THROW(LocalCertificateTrust::certificate(c.bytes), KIVError);
        }
    }
    EXPECT_FALSE(LocalCertificateTrust::verifiesServerCertificate("garbage", u"blog.test"_s, certificate));
}

TEST(LocalCertificateTrust, RemovesNothingWithoutAnAuthority)
{
    QTemporaryDir home;
    EXPECT_NO_THROW(syncWait(LocalCertificateTrust::removeUserTrust(
        DataRoot(home.path()), NssTrustStore(NssTrustStore::userDefault(home.path())), CancellationToken())));
}

} // namespace
} // namespace kiv
