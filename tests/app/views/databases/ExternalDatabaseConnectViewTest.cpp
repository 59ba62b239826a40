// The connect-database wizard's steps without database servers: the manual route through the
// management choice into the credentials form, and what the form and footer offer there.
#include "app/views/databases/ExternalDatabaseConnectView.h"

#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

#include "DatabaseViewTesting.h"
#include "ModelInHome.h"
#include "app/shell/AreaContexts.h"
#include "app/support/BusyLine.h"
#include "app/support/EmptyPanel.h"
#include "app/support/ErrorLine.h"
#include "app/support/PageHeading.h"
#include "app/support/RunLine.h"
#include "app/views/databases/DatabaseViewParts.h"
#include "core/externaldb/adoption/ExternalDatabaseAdoptionStore.h"
#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "core/foundation/Run.h"
#include "core/foundation/SyncWait.h"
#include "core/services/registry/ServiceManager.h"
#include "support/EventWait.h"
#include "support/LoopbackPorts.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

QString connectHeadingOf(const QWidget &wizard)
{
    return wizard.findChild<PageHeading *>(u"wizardHeading"_s)->title();
}

void chooseEntry(QComboBox *box, int index)
{
    box->setCurrentIndex(index);
    Q_EMIT box->activated(index);
}

bool rowShown(const QWidget &wizard, const QString &field)
{
    return wizard.findChild<QWidget *>(field)->isVisibleTo(&wizard);
}

TEST(ExternalDatabaseConnectView, EnteredByHandTheKeptServerGoesStraightToItsFormWithTheEngineDefaults)
{
    test::ModelInHome home;
    ExternalDatabaseConnectView wizard(databaseSheetContextOf(home.model()), {});
    wizard.show();
    EXPECT_EQ(connectHeadingOf(wizard), u"Bring Your Databases"_s);
    EXPECT_EQ(test::buttonNamed(wizard, u"wizardCancel"_s)->text(), u"Cancel"_s);
    test::saveScreenshot(wizard, u"databases"_s, u"wizard-discovery"_s);

    QPushButton *leading = test::buttonNamed(wizard, u"wizardLeading"_s);
    ASSERT_EQ(leading->text(), u"Enter Manually…"_s);
    QTest::mouseClick(leading, Qt::LeftButton);
    EXPECT_EQ(connectHeadingOf(wizard), u"Choose How to Use These Servers"_s);
    EXPECT_EQ(wizard.windowTitle(), u"Choose How to Use These Servers"_s);
    EXPECT_EQ(wizard.accessibleName(), u"Choose How to Use These Servers"_s)
        << "a screen reader hears the step";
    EXPECT_GT(wizard.maximumWidth(), wizard.minimumWidth()) << "the wizard can be widened for its tables";
    const QString importing = wizard.findChild<QLabel *>(u"managementExplanation"_s)->text();
    EXPECT_TRUE(importing.startsWith(u"Stop the selected servers"_s));
    EXPECT_FALSE(wizard.findChild<QLabel *>(u"appliesToAll"_s)->isVisibleTo(&wizard));
    test::saveScreenshot(wizard, u"databases"_s, u"wizard-management"_s);
    wizard.findChild<QRadioButton *>(u"keepCurrentServer"_s)->click();
    EXPECT_EQ(
        wizard.findChild<QLabel *>(u"managementExplanation"_s)->text(),
        u"These are connections to your existing servers. They need to be running when you use them."_s);
    QTest::mouseClick(test::buttonNamed(wizard, u"wizardMain"_s), Qt::LeftButton);

    // The default connection, kept where it is: the keyring choice instead of the isolated-copy note.
    EXPECT_EQ(connectHeadingOf(wizard), u"MySQL"_s);
    EXPECT_EQ(test::buttonNamed(wizard, u"wizardMain"_s)->text(), u"Save Connection"_s);
    EXPECT_EQ(test::buttonNamed(wizard, u"wizardLeading"_s)->text(), u"Back"_s);
    EXPECT_TRUE(rowShown(wizard, u"rememberPassword"_s));
    EXPECT_FALSE(rowShown(wizard, u"isolatedCopyNote"_s));
    auto *kind = wizard.findChild<QComboBox *>(u"connectionKind"_s);
    auto *port = wizard.findChild<QSpinBox *>(u"connectionPort"_s);
    auto *username = wizard.findChild<QLineEdit *>(u"connectionUsername"_s);
    auto *database = wizard.findChild<QLineEdit *>(u"connectionDatabase"_s);
    EXPECT_EQ(port->text(), u"3306"_s);
    EXPECT_EQ(username->text(), u"root"_s);
    EXPECT_FALSE(rowShown(wizard, u"connectionDatabase"_s));

    struct Case
    {
        int index;
        QString port;
        QString username;
        QString database;
        bool databaseShown;
        QString socketTitle;
    };
    const Case cases[] = {
        {2, u"5432"_s, currentLoginName(), u"postgres"_s, true, u"Socket directory"_s},
        {1, u"3306"_s, u"root"_s, QString(), false, u"Socket file"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port.toStdString());
        chooseEntry(kind, c.index);
        EXPECT_EQ(port->text(), c.port);
        EXPECT_EQ(username->text(), c.username);
        EXPECT_EQ(database->text(), c.database);
        EXPECT_EQ(rowShown(wizard, u"connectionDatabase"_s), c.databaseShown);
        EXPECT_EQ(wizard.findChild<QLineEdit *>(u"connectionSocket"_s)->accessibleName(), c.socketTitle);
    }
    test::saveScreenshot(wizard, u"databases"_s, u"wizard-credentials"_s);

    // An invalid form is refused at once; no test starts.
    port->setValue(0);
    QTest::mouseClick(test::buttonNamed(wizard, u"wizardMain"_s), Qt::LeftButton);
    EXPECT_EQ(wizard.findChild<ErrorLine *>(u"wizardError"_s)->message(),
              u"Enter a port between 1 and 65535."_s);
    EXPECT_FALSE(wizard.isChecking());
    EXPECT_TRUE(home->externalDatabases().connections().empty());

    // Editing the form clears the message; Back returns to the choice.
    port->setValue(3306);
    EXPECT_EQ(wizard.findChild<ErrorLine *>(u"wizardError"_s)->message(), QString());
    QTest::mouseClick(test::buttonNamed(wizard, u"wizardLeading"_s), Qt::LeftButton);
    EXPECT_EQ(connectHeadingOf(wizard), u"Choose How to Use These Servers"_s);
}

TEST(ExternalDatabaseConnectView, OverAnUnreadableServiceListImportIsRefusedBeforeAnythingIsAsked)
{
    const QByteArray damaged = R"({"services": [{"name": 5)";
    test::ModelInHome home(test::ModelInHome::DataRootFiles{{{u"services.json"_s, damaged}}});
    ASSERT_TRUE(home->services().registryFailure());
    ExternalDatabaseConnectView wizard(databaseSheetContextOf(home.model()), {});
    wizard.show();
    QTest::mouseClick(test::buttonNamed(wizard, u"wizardLeading"_s), Qt::LeftButton);
    ASSERT_EQ(connectHeadingOf(wizard), u"Choose How to Use These Servers"_s);

    auto *import = wizard.findChild<QRadioButton *>(u"manageInKIV"_s);
    EXPECT_FALSE(import->isEnabled());
    EXPECT_FALSE(import->isChecked());
    EXPECT_TRUE(wizard.findChild<QRadioButton *>(u"keepCurrentServer"_s)->isChecked());
    auto *refusal = wizard.findChild<QLabel *>(u"importRefused"_s);
    EXPECT_TRUE(refusal->isVisibleTo(&wizard));
    EXPECT_EQ(refusal->text(), *home->services().registryFailure());
    EXPECT_TRUE(refusal->text().contains(u"services.json"_s));
    QTest::mouseClick(import, Qt::LeftButton, {}, QPoint(4, import->height() / 2));
    EXPECT_FALSE(import->isChecked()) << "a click on the refused choice changes nothing";

    // On to the kept server's form: no stop of the user's server is asked for.
    QTest::mouseClick(test::buttonNamed(wizard, u"wizardMain"_s), Qt::LeftButton);
    EXPECT_EQ(connectHeadingOf(wizard), u"MySQL"_s);
    EXPECT_EQ(test::buttonNamed(wizard, u"wizardMain"_s)->text(), u"Save Connection"_s);
    QFile list(home.filePath(u"data/services.json"_s));
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    EXPECT_EQ(list.readAll(), damaged);
}

TEST(ExternalDatabaseConnectView, ASavedConnectionOpensInItsFormForEditingWithATestFirst)
{
    test::ModelInHome home;
    const ExternalDatabaseConnection saved = ExternalDatabaseConnection::make(
        QUuid::createUuid(), u"Shop Postgres"_s, ServiceKind::postgresql, u"127.0.0.1"_s, 5499, std::nullopt,
        u"shop"_s, u"shop"_s, u"Other"_s);
    syncWait(home->externalDatabases().save(saved, std::nullopt, false));
    ExternalDatabaseConnectView wizard(databaseSheetContextOf(home.model()),
                                       {saved, std::nullopt, false, {}});
    ASSERT_TRUE(test::waitUntil([&] { return connectHeadingOf(wizard) == u"Shop Postgres"_s; }));
    EXPECT_EQ(test::buttonNamed(wizard, u"wizardMain"_s)->text(), u"Test Connection"_s);
    // No leading button while editing; the keyring choice is offered.
    EXPECT_FALSE(wizard.findChild<QPushButton *>(u"wizardLeading"_s)->isVisibleTo(&wizard));
    EXPECT_TRUE(rowShown(wizard, u"rememberPassword"_s));
    EXPECT_TRUE(rowShown(wizard, u"connectionDatabase"_s));
}

TEST(ExternalDatabaseConnectSteps, DiscoveryWithNothingOfferedShowsTheEmptyListAndScansAgainOnRequest)
{
    test::ModelInHome home;
    ExternalDatabaseConnectView wizard(databaseSheetContextOf(home.model()),
                                       {std::nullopt, std::vector<ExternalDatabaseConnection>{}, false, {}});
    wizard.show();
    auto *empty = wizard.findChild<EmptyPanel *>(u"noCandidates"_s);
    QPushButton *scanAgain = test::buttonNamed(wizard, u"scanAgain"_s);
    ASSERT_TRUE(test::waitUntil([&] { return scanAgain->isEnabled(); }));
    EXPECT_EQ(empty->title(), u"No servers found"_s);
    EXPECT_TRUE(empty->isVisibleTo(&wizard));
    EXPECT_EQ(wizard.findChild<QLabel *>(u"selectedServerCount"_s)->text(), u"0 selected"_s);
    EXPECT_FALSE(test::buttonNamed(wizard, u"selectAllServers"_s)->isEnabled());

    // Scanning again looks once more and ends on the same empty list.
    QTest::mouseClick(scanAgain, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return scanAgain->isEnabled(); }));
    EXPECT_EQ(empty->title(), u"No servers found"_s);
    EXPECT_EQ(connectHeadingOf(wizard), u"Existing Databases Found"_s) << "an offer keeps its own heading";
}

TEST(ExternalDatabaseConnectRuns, ATestOfAnEditedConnectionToAClosedPortShowsItsErrorAndSavesNothing)
{
    // A port of this test's own that nothing listens on.
    const quint16 closed = test::freeLoopbackPort();

    test::ModelInHome home;
    const ExternalDatabaseConnection saved = ExternalDatabaseConnection::make(
        QUuid::createUuid(), u"Closed Postgres"_s, ServiceKind::postgresql, u"127.0.0.1"_s, closed,
        std::nullopt, u"shop"_s, u"shop"_s, u"Other"_s);
    syncWait(home->externalDatabases().save(saved, std::nullopt, false));
    ExternalDatabaseConnectView wizard(databaseSheetContextOf(home.model()),
                                       {saved, std::nullopt, false, {}});
    wizard.show();
    ASSERT_TRUE(test::waitUntil([&] { return connectHeadingOf(wizard) == u"Closed Postgres"_s; }));
    QPushButton *main = test::buttonNamed(wizard, u"wizardMain"_s);
    ASSERT_EQ(main->text(), u"Test Connection"_s);

    QTest::mouseClick(main, Qt::LeftButton);
    // The footer says what the test's run does, as the run says it.
    const auto *footer = wizard.findChild<RunLine *>(u"wizardProgress"_s);
    ASSERT_NE(footer->run(), nullptr);
    EXPECT_FALSE(footer->progressText().isEmpty());
    EXPECT_EQ(footer->progressText(), footer->run()->progressText());
    auto *error = wizard.findChild<ErrorLine *>(u"wizardError"_s);
    ASSERT_TRUE(test::waitUntil([&] { return !wizard.isChecking() && !error->message().isEmpty(); }));
    // A sentence about what to do; the client's own words are its details.
    EXPECT_EQ(error->findChild<QLabel *>(u"errorText"_s)->text(),
              u"KIV couldn’t connect to PostgreSQL at 127.0.0.1:%1. Start the server if it is stopped, and "
              u"check its address, username, and password."_s.arg(closed));
    EXPECT_TRUE(error->message().contains(u"\npsql: error: "_s)) << error->message().toStdString();
    EXPECT_TRUE(error->message().contains(u"Connection refused"_s)) << error->message().toStdString();
    EXPECT_TRUE(error->findChild<QWidget *>(u"errorDetailsDisclosure"_s)->isVisibleTo(error));
    EXPECT_TRUE(wizard.isVisible()) << "a failed test keeps the form open";
    EXPECT_TRUE(footer->progressLine()->isHidden()) << "nothing runs any more";
    ASSERT_EQ(home->externalDatabases().connections().size(), 1u);
    EXPECT_EQ(home->externalDatabases().connections().front().versionHint, std::nullopt)
        << "no probe result was stored";
}

TEST(DatabaseViewParts, ButtonsStayOffTheDialogsDefaultAndCountsAreSpelledOut)
{
    QWidget parent;
    QPushButton *button = DatabaseViewParts::button(u"importNow"_s, u"Import"_s, &parent);
    EXPECT_EQ(parent.findChild<QPushButton *>(u"importNow"_s), button);
    EXPECT_FALSE(button->autoDefault()) << "Return must not press a part's button";
    QSignalSpy clicked(button, &QPushButton::clicked);
    parent.show();
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 1);

    const std::pair<qsizetype, QString> counts[] = {
        {0, u"0 databases"_s}, {1, u"1 database"_s}, {2, u"2 databases"_s}, {11, u"11 databases"_s}};
    for (const auto &[count, text] : counts) {
        EXPECT_EQ(DatabaseViewParts::databaseCount(count), text);
    }
}

} // namespace
} // namespace kiv
