// The wizard's import of a MariaDB server another tool ran, into a service KIV manages from a
// signed engine package: checked, stopped, read through a private copy, reviewed, cancelled
// halfway without a trace, then imported with its rows and accounts. MariaDB's own server does not
// run as root, so the test runs as nobody.
#include <pwd.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QLineEdit>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "DatabaseViewTesting.h"
#include "LoopbackPackageOrigin.h"
#include "ModelInHome.h"
#include "ServicePackageFixture.h"
#include "TestSigningKey.h"
#include "app/support/PageHeading.h"
#include "app/views/databases/ExternalDatabaseConnectView.h"
#include "app/views/databases/ExternalDatabaseCopyView.h"
#include "core/externaldb/RealDatabaseServers.h"
#include "core/services/ServiceManager.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
namespace Fixture = test::ServicePackageFixture;

bool succeeds(const QString &program, const QStringList &arguments, QString *output = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    const bool done = process.waitForFinished(120'000) && process.exitStatus() == QProcess::NormalExit &&
                      process.exitCode() == 0;
    if (output) {
        *output = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }
    if (!done) {
        ADD_FAILURE() << program.toStdString() << ": " << process.readAllStandardError().toStdString();
    }
    return done;
}

bool portIsOpen(int port)
{
    QTcpSocket socket;
    socket.connectToHost(u"127.0.0.1"_s, static_cast<quint16>(port));
    return socket.waitForConnected(1000);
}

/// Names and contents of every file below `folder`.
QByteArray checksum(const QString &folder)
{
    QStringList paths;
    QDirIterator entries(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        paths << entries.next();
    }
    paths.sort();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const QString &path : paths) {
        QFile file(path);
        hash.addData(path.toUtf8());
        if (file.open(QIODevice::ReadOnly)) {
            hash.addData(&file);
        }
    }
    return hash.result().toHex();
}

/// Another tool's MariaDB, running from its data folder on a port of the test's choosing, with a
/// database "shop" of three rows and an account "shop" that has the awkward password.
class OtherToolsMariaDB
{
    QTemporaryDir m_folder; // first: the members below are made inside it

public:
    OtherToolsMariaDB()
        : data(m_folder.filePath(u"Library/Old Tool/mariadb"_s))
        , port(test::freeLoopbackPort())
    {
        ready = succeeds(u"/usr/bin/mariadb-install-db"_s, {u"--no-defaults"_s, u"--datadir="_s + data,
                                                           u"--auth-root-authentication-method=normal"_s,
                                                           u"--skip-test-db"_s}) &&
                start() &&
                sql(u"CREATE DATABASE shop; CREATE TABLE shop.items (name text); "
                    u"INSERT INTO shop.items VALUES ('a'), ('b'), ('c'); "
                    u"CREATE USER 'shop'@'%' IDENTIFIED BY 'a''b\"c:d\\\\e'; GRANT ALL ON shop.* TO 'shop'@'%';"_s);
    }
    ~OtherToolsMariaDB() { stop(); }

    bool start()
    {
        m_server.setProcessChannelMode(QProcess::MergedChannels);
        m_server.start(u"/usr/sbin/mariadbd"_s,
                       {u"--no-defaults"_s, u"--datadir="_s + data, u"--bind-address=127.0.0.1"_s,
                        u"--port="_s + QString::number(port), u"--socket="_s + m_folder.filePath(u"mysqld.sock"_s),
                        u"--skip-log-bin"_s});
        const int listening = port;
        return m_server.waitForStarted(10'000) &&
               test::waitUntil([listening] { return portIsOpen(listening); }, 60s);
    }
    /// Stops the server as its app would when it quits.
    void stop()
    {
        if (m_server.state() != QProcess::NotRunning) {
            m_server.terminate();
            m_server.waitForFinished(60'000);
        }
    }
    bool sql(const QString &statements)
    {
        return succeeds(u"/usr/bin/mariadb"_s, {u"--no-defaults"_s, u"--user=root"_s, u"--protocol=TCP"_s,
                                                u"--host=127.0.0.1"_s, u"--port="_s + QString::number(port),
                                                u"-e"_s, statements});
    }

    QString data;
    int port = 0;
    bool ready = false;

private:
    QProcess m_server;
};

QString headingOf(const QWidget &wizard)
{
    return wizard.findChild<PageHeading *>(u"wizardHeading"_s)->title();
}

QCheckBox *tickFor(const QWidget &wizard, int port)
{
    const QString endpoint = u"127.0.0.1:"_s + QString::number(port);
    for (QCheckBox *tick : wizard.findChildren<QCheckBox *>()) {
        if (!tick->objectName().startsWith(u"database-candidate-"_s)) {
            continue;
        }
        for (const QLabel *label : tick->parentWidget()->findChildren<QLabel *>()) {
            if (label->text().endsWith(endpoint)) {
                return tick;
            }
        }
    }
    return nullptr;
}

QString cardText(QWidget &wizard, const QString &name)
{
    QApplication::processEvents();
    for (QLabel *label : wizard.findChildren<QLabel *>(name)) {
        if (label->isVisibleTo(&wizard)) {
            return label->text();
        }
    }
    return {};
}

TEST(ExternalDatabaseImportWithServer, ACancelledImportLeavesNothingAndTheRetryBringsRowsAndAccounts)
{
    if (test::isRoot()) {
        // The rerun's screenshots land in the area's folder like everyone's.
        const QString screenshots = QStringLiteral(KIV_SCREENSHOT_DIR) + u"/databases"_s;
        QDir().mkpath(screenshots);
        if (const passwd *nobody = ::getpwnam("nobody")) {
            EXPECT_EQ(::chown(QFile::encodeName(screenshots).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    OtherToolsMariaDB other;
    ASSERT_TRUE(other.ready);
    QTemporaryDir served;
    test::LoopbackPackageOrigin origin{served.path()};
    test::TestSigningKey key;
    Fixture::publish(origin, Fixture::mariaDB());
    Fixture::publishCatalogue(origin, key, {Fixture::mariaDB().package});
    test::ModelInHome home{PackageSource{.origin = origin.origin(), .publicKey = key.publicKey()},
                           origin.sessionConfiguration()};
    home.load();

    ExternalDatabaseConnectView wizard(&home.model(), {});
    wizard.resize(660, 560);
    wizard.show();
    ASSERT_TRUE(test::waitUntil([&] { return tickFor(wizard, other.port) != nullptr; }, 60s));
    for (QCheckBox *tick : wizard.findChildren<QCheckBox *>()) {
        if (tick->objectName().startsWith(u"database-candidate-"_s) && tick->isChecked()) {
            tick->click();
        }
    }
    tickFor(wizard, other.port)->click();
    QTest::mouseClick(test::buttonNamed(wizard, u"wizardMain"_s), Qt::LeftButton);
    ASSERT_EQ(headingOf(wizard), u"Choose How to Use These Servers"_s);
    QTest::mouseClick(test::buttonNamed(wizard, u"wizardMain"_s), Qt::LeftButton); // Manage in KIV

    // The installation can be read while it runs; then the user stops it.
    ASSERT_TRUE(test::waitUntil([&] { return !wizard.isChecking(); }, 120s));
    ASSERT_EQ(headingOf(wizard), u"Stop Your Existing Servers"_s) << test::shownTexts(wizard).join('\n').toStdString();
    test::saveScreenshot(wizard, u"databases"_s, u"wizard-stop-servers"_s);
    other.stop();
    const QByteArray untouched = checksum(other.data);
    QTest::mouseClick(test::buttonNamed(wizard, u"wizardMain"_s), Qt::LeftButton); // Done, Continue
    ASSERT_TRUE(test::waitUntil([&] { return !wizard.isChecking(); }, 120s));
    ASSERT_TRUE(wizard.findChild<QLabel *>(u"isolatedCopyNote"_s)->isVisibleTo(&wizard))
        << test::shownTexts(wizard).join('\n').toStdString();
    auto *username = wizard.findChild<QLineEdit *>(u"connectionUsername"_s);
    username->setText(u"root"_s);
    Q_EMIT username->textEdited(u"root"_s);
    QTest::mouseClick(test::buttonNamed(wizard, u"wizardMain"_s), Qt::LeftButton); // Choose Databases…
    ExternalDatabaseCopyView *sheet = nullptr;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            sheet = wizard.findChild<ExternalDatabaseCopyView *>();
            return sheet && sheet->isVisible();
        },
        180s))
        << test::shownTexts(wizard).join('\n').toStdString();
    EXPECT_TRUE(sheet->findChild<QLabel *>(u"isolatedCopy"_s)->isVisibleTo(sheet));
    QTest::mouseClick(test::buttonNamed(*sheet, u"copyPrimary"_s), Qt::LeftButton); // Review Databases
    ASSERT_TRUE(test::waitUntil([&] { return !sheet->isBusy(); }, 180s));
    ASSERT_EQ(test::buttonNamed(*sheet, u"copyPrimary"_s)->text(), u"Add to Import"_s)
        << test::shownTexts(*sheet).join('\n').toStdString();
    QTest::mouseClick(test::buttonNamed(*sheet, u"copyPrimary"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return headingOf(wizard) == u"Ready to Import"_s; }, 30s));
    QPushButton *import = test::buttonNamed(wizard, u"wizardMain"_s);
    EXPECT_EQ(import->text(), u"Import Server"_s);
    ASSERT_TRUE(import->isEnabled());
    test::saveScreenshot(wizard, u"databases"_s, u"wizard-ready-to-import"_s);

    // Cancelled once the new service is being made: the run stops with nothing left behind.
    QTest::mouseClick(import, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !home->services().instances().empty() || !wizard.isChecking(); }, 240s));
    ASSERT_FALSE(home->services().instances().empty()) << "the run ended before the new service was made";
    test::saveScreenshot(wizard, u"databases"_s, u"wizard-importing"_s);
    QTest::mouseClick(test::buttonNamed(wizard, u"wizardCancel"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !wizard.isChecking(); }, 240s));
    EXPECT_EQ(cardText(wizard, u"importError"_s), u"Import cancelled. Your original databases are unchanged."_s);
    EXPECT_TRUE(home->services().instances().empty());
    EXPECT_EQ(checksum(other.data), untouched);
    EXPECT_EQ(test::buttonNamed(wizard, u"wizardMain"_s)->text(), u"Retry Unfinished"_s);

    QTest::mouseClick(test::buttonNamed(wizard, u"wizardMain"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !wizard.isChecking(); }, 600s));
    ASSERT_EQ(cardText(wizard, u"importStatus"_s), u"Imported"_s) << cardText(wizard, u"importError"_s).toStdString();
    ASSERT_EQ(home->services().instances().size(), 1u);
    const ServiceInstance imported = home->services().instances().front();
    EXPECT_EQ(imported.port, other.port);
    EXPECT_EQ(checksum(other.data), untouched);
    EXPECT_EQ(home->activity().front().text.left(23), u"Imported 1 databases fr"_s);
    test::saveScreenshot(wizard, u"databases"_s, u"wizard-imported"_s);
    // The shop account signs in to the new service with its own password and finds every row.
    QString rows;
    EXPECT_TRUE(succeeds(u"/usr/bin/mariadb"_s,
                         {u"--no-defaults"_s, u"--user=shop"_s, u"--password="_s + test::awkwardPassword(),
                          u"--protocol=TCP"_s, u"--host=127.0.0.1"_s, u"--port="_s + QString::number(imported.port),
                          u"-N"_s, u"-e"_s, u"SELECT COUNT(*) FROM shop.items"_s},
                         &rows));
    EXPECT_EQ(rows, u"3"_s);

    QTest::mouseClick(test::buttonNamed(wizard, u"wizardCancel"_s), Qt::LeftButton); // Done
    EXPECT_EQ(home->selectedServiceID(), imported.id);
}

} // namespace
} // namespace kiv
