#include "core/routing/LocalCertificateTrust.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/routing/GatewayCertificate.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

QByteArray readAll(const QString &path)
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
        server = readAll(syncWait(gateway.prepare({u"blog.test"_s}, {}, CancellationToken())).certificate);
        authority = LocalCertificateTrust::certificate(readAll(LocalCertificateTrust::authorityPath(root)));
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

TEST_F(LocalCertificateTrustTest, AddsTheAuthorityToTheSystemStoreOnlyWhenAsked)
{
    QTemporaryDir system;
    SystemTrustStore::Location location;
    location.certificateFolder = system.path();
    location.update = u"/bin/true"_s;
    location.elevation.clear();
    syncWait(LocalCertificateTrust::trustSystemWide(root, SystemTrustStore(location), CancellationToken()));
    const QString placed = SystemTrustStore(location).certificatePath();
    EXPECT_EQ(readAll(placed), readAll(LocalCertificateTrust::authorityPath(root)));
    EXPECT_TRUE(placed.endsWith(u".crt"_s));

    location.update = u"/bin/false"_s;
    try {
        syncWait(LocalCertificateTrust::removeSystemTrust(SystemTrustStore(location), CancellationToken()));
        FAIL() << "a failed rebuild of the bundle must be reported";
    } catch (const KIVError &error) {
        EXPECT_EQ(
            error.message(),
            u"KIV's local authority could not be removed from the system's certificates. false error 1"_s);
    }
    EXPECT_FALSE(QFile::exists(placed));
    EXPECT_NO_THROW(
        syncWait(LocalCertificateTrust::removeSystemTrust(SystemTrustStore(location), CancellationToken())));
}

TEST(LocalCertificateTrust, ReadsTheFirstCertificateBlockOnly)
{
    QTemporaryDir folder;
    QProcess::execute(u"openssl"_s, {u"req"_s, u"-x509"_s, u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s,
                                     u"ec_paramgen_curve:P-256"_s, u"-nodes"_s, u"-subj"_s, u"/CN=Fixture"_s,
                                     u"-days"_s, u"2"_s, u"-keyout"_s, folder.filePath(u"key.pem"_s),
                                     u"-out"_s, folder.filePath(u"cert.pem"_s)});
    const QByteArray certificate = readAll(folder.filePath(u"cert.pem"_s));
    const QByteArray key = readAll(folder.filePath(u"key.pem"_s));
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
