// The copy sheet: the databases and name of the new service, and the review of the plan by its
// own copy manager against a real MariaDB server.
#include "app/views/databases/ExternalDatabaseCopyView.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include "DatabaseViewTesting.h"
#include "ModelInHome.h"
#include "app/shell/AreaContexts.h"
#include "app/support/ErrorLine.h"
#include "core/externaldb/RealDatabaseServers.h"
#include "core/services/registry/ServiceManager.h"
#include "support/EventWait.h"
#include "support/LoopbackPorts.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

ExternalDatabaseConnection server(const QString &name, std::int64_t port, const QString &username)
{
    return ExternalDatabaseConnection::make(QUuid::createUuid(), name, ServiceKind::mariaDB, u"127.0.0.1"_s,
                                            port, std::nullopt, username, QString(), u"Ruru"_s);
}

ExternalDatabaseCopyView::Inputs inputs(ExternalDatabaseConnection source,
                                        ExternalDatabaseConnection original, QStringList databases)
{
    ExternalDatabaseCopyView::Inputs made;
    made.connection = std::move(source);
    made.probe = {u"10.11.6-MariaDB"_s, std::move(databases)};
    made.sourceWasRecovered = true;
    made.originalConnection = std::move(original);
    return made;
}

QString selectedCount(const QWidget &sheet)
{
    return sheet.findChild<QLabel *>(u"selectedDatabaseCount"_s)->text();
}

TEST(ExternalDatabaseCopyView, StartsWithEveryDatabaseTheServersPortAndItsNameWithoutTheOtherToolsPrefix)
{
    test::ModelInHome home;
    const ExternalDatabaseConnection original = server(u"Ruru MariaDB 10.11"_s, 3306, u"root"_s);
    ExternalDatabaseCopyView sheet(
        databaseSheetContextOf(home.model()),
        inputs(server(u"Private"_s, 41234, u"root"_s), original, {u"shop"_s, u"blog"_s, u"analytics"_s}));
    sheet.show();
    EXPECT_EQ(sheet.findChild<QLineEdit *>(u"newServiceName"_s)->text(), u"MariaDB 10.11"_s);
    // The port is the server's as the user knows it, not the private copy's.
    EXPECT_EQ(sheet.findChild<QLabel *>(u"kivAddress"_s)->text(), u"127.0.0.1:3306"_s);
    EXPECT_TRUE(sheet.findChild<QLabel *>(u"isolatedCopy"_s)->isVisibleTo(&sheet));
    EXPECT_EQ(selectedCount(sheet), u"3 selected"_s);
    QPushButton *all = test::buttonNamed(sheet, u"selectAllDatabases"_s);
    QPushButton *primary = test::buttonNamed(sheet, u"copyPrimary"_s);
    EXPECT_EQ(all->text(), u"Deselect All"_s);
    EXPECT_EQ(primary->text(), u"Review Databases"_s);
    test::saveScreenshot(sheet, u"databases"_s, u"copy-choose"_s);

    QTest::mouseClick(all, Qt::LeftButton);
    EXPECT_EQ(selectedCount(sheet), u"0 selected"_s);
    EXPECT_FALSE(primary->isEnabled());
    EXPECT_EQ(all->text(), u"Select All"_s);
    sheet.findChild<QCheckBox *>(u"database-blog"_s)->click();
    EXPECT_EQ(selectedCount(sheet), u"1 selected"_s);
    EXPECT_TRUE(primary->isEnabled());
    QTest::mouseClick(all, Qt::LeftButton);
    EXPECT_EQ(selectedCount(sheet), u"3 selected"_s);

    // A probe without databases: nothing to review.
    ExternalDatabaseCopyView none(databaseSheetContextOf(home.model()),
                                  inputs(server(u"MySQL"_s, 3306, u"root"_s), original, {}));
    EXPECT_EQ(selectedCount(none), u"0 selected"_s);
    EXPECT_EQ(test::buttonNamed(none, u"selectAllDatabases"_s)->text(), u"Deselect All"_s);
    EXPECT_FALSE(test::buttonNamed(none, u"copyPrimary"_s)->isEnabled());
}

TEST(ExternalDatabaseCopyView, TheNewServicesNameIsOneNoOtherServiceOrImportTakes)
{
    test::ModelInHome home;
    const ExternalDatabaseConnection original = server(u"Local MariaDB"_s, 3306, u"root"_s);
    const auto proposed = [&](std::set<QString> reserved) {
        ExternalDatabaseCopyView::Inputs given =
            inputs(server(u"Private"_s, 41234, u"root"_s), original, {u"shop"_s});
        given.reservedNames = std::move(reserved);
        ExternalDatabaseCopyView sheet(databaseSheetContextOf(home.model()), std::move(given));
        return sheet.findChild<QLineEdit *>(u"newServiceName"_s)->text();
    };
    EXPECT_EQ(proposed({}), u"Local MariaDB"_s);
    // Another server of this batch is to become "Local MariaDB".
    EXPECT_EQ(proposed({u"Local MariaDB"_s}), u"Local MariaDB 2"_s);
    // An earlier import made "Local MariaDB".
    home->services().create(ServiceKind::mariaDB, u"Local MariaDB"_s, test::freeLoopbackPort(), u"Default"_s,
                            false, managedUsernameKiv);
    EXPECT_EQ(proposed({}), u"Local MariaDB 2"_s);
    EXPECT_EQ(proposed({u"Local MariaDB 2"_s}), u"Local MariaDB 3"_s);
}

TEST(ExternalDatabaseCopyViewWithServer, ReviewsThePlanAndHandsItBackOnlyWhenAdded)
{
    test::RealMariaDB running;
    ASSERT_TRUE(running.isReady());
    test::ModelInHome home;
    home.load();
    // The server read is the one running; the one the user entered is stopped on a free port,
    // as for a stopped installation read through its private copy.
    const ExternalDatabaseConnection source = server(u"Private copy"_s, running.port(), u"root"_s);
    const ExternalDatabaseConnection original =
        server(u"Ruru MariaDB"_s, test::freeLoopbackPort(), u"root"_s);
    std::vector<ExternalDatabaseCopyReview> prepared;
    ExternalDatabaseCopyView::Inputs given = inputs(source, original, {u"shop"_s});
    given.onPrepared = [&prepared](const ExternalDatabaseCopyReview &review) { prepared.push_back(review); };
    given.reservedPorts = {static_cast<int>(original.port)};
    {
        // Another import of the batch already holds this port.
        ExternalDatabaseCopyView sheet(databaseSheetContextOf(home.model()), given);
        QTest::mouseClick(test::buttonNamed(sheet, u"copyPrimary"_s), Qt::LeftButton);
        ASSERT_TRUE(test::waitUntil([&] { return !sheet.isBusy(); }, 120s));
        EXPECT_FALSE(sheet.findChild<ErrorLine *>(u"copyError"_s)->message().isEmpty());
        EXPECT_EQ(test::buttonNamed(sheet, u"copyPrimary"_s)->text(), u"Review Databases"_s);
    }
    given.reservedPorts.clear();
    {
        // Cancelled while the server is read: the sheet stays, with its own sentence.
        ExternalDatabaseCopyView sheet(databaseSheetContextOf(home.model()), given);
        QTest::mouseClick(test::buttonNamed(sheet, u"copyPrimary"_s), Qt::LeftButton);
        ASSERT_TRUE(sheet.isBusy());
        QTest::mouseClick(test::buttonNamed(sheet, u"copyCancel"_s), Qt::LeftButton);
        ASSERT_TRUE(test::waitUntil([&] { return !sheet.isBusy(); }, 120s));
        EXPECT_EQ(sheet.findChild<ErrorLine *>(u"copyError"_s)->message(),
                  u"Review cancelled. Your server is unchanged."_s);
        EXPECT_EQ(test::buttonNamed(sheet, u"copyPrimary"_s)->text(), u"Review Databases"_s);
        EXPECT_EQ(test::buttonNamed(sheet, u"copyCancel"_s)->text(), u"Cancel"_s);
    }
    ExternalDatabaseCopyView sheet(databaseSheetContextOf(home.model()), given);
    sheet.show();
    QTest::mouseClick(test::buttonNamed(sheet, u"copyPrimary"_s), Qt::LeftButton);
    EXPECT_TRUE(sheet.isBusy());
    EXPECT_EQ(test::buttonNamed(sheet, u"copyCancel"_s)->text(), u"Cancel Adoption"_s);
    EXPECT_FALSE(test::buttonNamed(sheet, u"copyPrimary"_s)->isEnabled());
    ASSERT_TRUE(test::waitUntil([&] { return !sheet.isBusy(); }, 120s));
    ASSERT_EQ(sheet.findChild<ErrorLine *>(u"copyError"_s)->message(), QString());
    QPushButton *primary = test::buttonNamed(sheet, u"copyPrimary"_s);
    EXPECT_EQ(primary->text(), u"Add to Import"_s);
    EXPECT_TRUE(primary->isEnabled());
    EXPECT_EQ(sheet.findChild<QLabel *>(u"copyFrom"_s)->text(), u"Ruru · "_s + original.endpoint());
    EXPECT_EQ(sheet.findChild<QLabel *>(u"copyDestination"_s)->text(),
              u"MariaDB · 127.0.0.1:"_s + QString::number(original.port));
    EXPECT_EQ(sheet.findChild<QLabel *>(u"copyDatabases"_s)->text(), u"shop"_s);
    EXPECT_TRUE(prepared.empty());
    test::saveScreenshot(sheet, u"databases"_s, u"copy-review"_s);

    QTest::mouseClick(primary, Qt::LeftButton);
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared.front().databases, QStringList{u"shop"_s});
    EXPECT_EQ(prepared.front().destinationPort, original.port);
    EXPECT_FALSE(sheet.isVisible());
    // Nothing was copied or created: the review only plans.
    EXPECT_TRUE(home->services().instances().empty());
}

} // namespace
} // namespace kiv
