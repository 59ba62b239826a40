// The connect-database wizard against Debian's MariaDB and PostgreSQL servers started outside KIV
// on ports of the test's choosing: both are found, a refused password saves nothing, and the
// right ones save both connections without a password anywhere in the clear.
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

#include "DatabaseViewTesting.h"
#include "ModelInHome.h"
#include "app/shell/AreaContexts.h"
#include "app/support/ErrorLine.h"
#include "app/support/PageHeading.h"
#include "app/views/databases/ExternalDatabaseConnectView.h"
#include "core/externaldb/RealDatabaseServers.h"
#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

QString wizardHeadingOf(const QWidget &wizard)
{
    return wizard.findChild<PageHeading *>(u"wizardHeading"_s)->title();
}

/// The discovery row's tick of the server listening on `port`.
QCheckBox *wizardTickFor(const QWidget &wizard, int port)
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

void type(QWidget &wizard, const QString &field, const QString &text)
{
    auto *edit = wizard.findChild<QLineEdit *>(field);
    ASSERT_NE(edit, nullptr);
    edit->setText(text);
    Q_EMIT edit->textEdited(text);
}

TEST(ExternalDatabaseWizardWithServers, FindsBothServersRefusesAWrongPasswordAndSavesBothConnections)
{
    test::RealMariaDB mariaDB;
    test::RealPostgres postgres;
    ASSERT_TRUE(mariaDB.isReady());
    ASSERT_TRUE(postgres.isReady());
    test::ModelInHome home;
    home.load();
    ExternalDatabaseConnectView wizard(databaseSheetContextOf(home.model()), {});
    wizard.show();
    // Other programs' servers may be found too; only these two are taken.
    ASSERT_TRUE(test::waitUntil(
        [&] { return wizardTickFor(wizard, mariaDB.port()) && wizardTickFor(wizard, postgres.port()); },
        60s));
    test::saveScreenshot(wizard, u"databases"_s, u"wizard-discovery-found"_s);
    for (QCheckBox *tick : wizard.findChildren<QCheckBox *>()) {
        if (tick->objectName().startsWith(u"database-candidate-"_s) && tick->isChecked()) {
            tick->click();
        }
    }
    wizardTickFor(wizard, mariaDB.port())->click();
    wizardTickFor(wizard, postgres.port())->click();
    QPushButton *main = test::buttonNamed(wizard, u"wizardMain"_s);
    EXPECT_EQ(main->text(), u"Continue with 2 Servers"_s);
    QTest::mouseClick(main, Qt::LeftButton);
    EXPECT_EQ(wizardHeadingOf(wizard), u"Choose How to Use These Servers"_s);
    EXPECT_EQ(wizard.findChild<QLabel *>(u"appliesToAll"_s)->text(), u"Applies to all 2 selected servers."_s);
    wizard.findChild<QRadioButton *>(u"keepCurrentServer"_s)->click();
    QTest::mouseClick(test::buttonNamed(wizard, u"wizardMain"_s), Qt::LeftButton);

    for (int server = 0; server < 2; ++server) {
        SCOPED_TRACE(server);
        EXPECT_EQ(wizard.findChild<QLabel *>(u"queuePosition"_s)->text(),
                  u"Server "_s + QString::number(server + 1) + u" of 2"_s);
        // The bar counts the server at hand: never an empty groove, which a dark palette hides.
        EXPECT_EQ(wizard.findChild<QProgressBar *>(u"queueBar"_s)->value(), server + 1);
        EXPECT_EQ(test::buttonNamed(wizard, u"wizardLeading"_s)->text(), u"Skip This Server"_s);
        const bool isPostgres = wizard.findChild<QLineEdit *>(u"connectionDatabase"_s)->isVisibleTo(&wizard);
        const ServiceKind kind = isPostgres ? ServiceKind::postgresql : ServiceKind::mariaDB;
        type(wizard, u"connectionUsername"_s, u"shop"_s);
        if (isPostgres) {
            type(wizard, u"connectionDatabase"_s, u"shop"_s);
        }
        wizard.findChild<QCheckBox *>(u"rememberPassword"_s)->setChecked(false);

        type(wizard, u"connectionPassword"_s, u"wrong"_s);
        QTest::mouseClick(test::buttonNamed(wizard, u"wizardMain"_s), Qt::LeftButton);
        EXPECT_TRUE(wizard.isChecking());
        ASSERT_TRUE(test::waitUntil([&] { return !wizard.isChecking(); }, 60s));
        EXPECT_EQ(wizard.findChild<ErrorLine *>(u"wizardError"_s)->message(),
                  ExternalDatabaseClient::signInRefusal(kind));
        EXPECT_EQ(home->externalDatabases().connections().size(), static_cast<std::size_t>(server));
        if (!isPostgres) {
            test::saveScreenshot(wizard, u"databases"_s, u"wizard-refused-password"_s);
        }

        type(wizard, u"connectionPassword"_s, test::awkwardPassword());
        QTest::mouseClick(test::buttonNamed(wizard, u"wizardMain"_s), Qt::LeftButton);
        ASSERT_TRUE(test::waitUntil([&] { return !wizard.isChecking(); }, 60s));
        EXPECT_EQ(wizard.findChild<ErrorLine *>(u"wizardError"_s)->message(), QString());
        ASSERT_EQ(home->externalDatabases().connections().size(), static_cast<std::size_t>(server + 1));
        const ExternalDatabaseConnection saved = home->externalDatabases().connections().back();
        EXPECT_EQ(saved.port, isPostgres ? postgres.port() : mariaDB.port());
        EXPECT_TRUE(saved.versionHint.has_value());
        EXPECT_EQ(home->viewState().selectedServiceID(), saved.id);
        EXPECT_EQ(home->activity().front().text, u"Connected existing "_s + title(saved.kind) + u" server"_s);
    }
    EXPECT_EQ(wizardHeadingOf(wizard), u"Connections Ready"_s);
    QApplication::processEvents(); // rows added to a shown page appear with the next event
    const QList<QLabel *> lines = wizard.findChildren<QLabel *>(u"savedConnection"_s);
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(), [&](QLabel *line) { return line->isVisibleTo(&wizard); }),
        2);
    EXPECT_EQ(test::buttonNamed(wizard, u"wizardMain"_s)->text(), u"Done"_s);
    test::saveScreenshot(wizard, u"databases"_s, u"wizard-connections-ready"_s);

    // The password is nowhere in the clear: not in the activity list, the error banner or any
    // file of the home (data root, logs, the saved connections).
    const QString secret = test::awkwardPassword();
    for (const ActivityItem &item : home->activity()) {
        EXPECT_FALSE(item.text.contains(secret)) << item.text.toStdString();
    }
    EXPECT_FALSE(home->error().value_or(QString()).contains(secret));
    EXPECT_EQ(test::filesHolding(home.filePath(QString()), secret.toUtf8()), QStringList());
    QTest::mouseClick(test::buttonNamed(wizard, u"wizardMain"_s), Qt::LeftButton);
    EXPECT_FALSE(wizard.isVisible());
}

} // namespace
} // namespace kiv
