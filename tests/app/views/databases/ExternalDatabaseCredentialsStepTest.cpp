// The connect wizard's credentials form on its own: what the user types lands in the connection,
// the engine and connection type reshape the form, and a render neither edits nor loses input.
#include "app/views/databases/ExternalDatabaseCredentialsStep.h"

#include <functional>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

#include "DatabaseViewTesting.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

template <typename Field> Field *credentialsFieldOf(const QWidget &step, const QString &name)
{
    auto *field = step.findChild<Field *>(name);
    EXPECT_NE(field, nullptr) << name.toStdString();
    return field;
}

bool credentialsRowShown(const QWidget &step, const QString &name)
{
    return step.findChild<QWidget *>(name)->isVisibleTo(&step);
}

void pickCredentialsEntry(QComboBox *box, int index)
{
    box->setCurrentIndex(index);
    Q_EMIT box->activated(index);
}

TEST(ExternalDatabaseCredentialsStep, TypedFieldsLandInTheConnectionAndEachEditIsSignalled)
{
    ExternalDatabaseCredentialsStep step;
    step.render(true, std::nullopt, true);
    step.show();
    EXPECT_EQ(credentialsFieldOf<QLineEdit>(step, u"connectionName"_s)->text(), u"MySQL"_s);
    EXPECT_EQ(credentialsFieldOf<QSpinBox>(step, u"connectionPort"_s)->text(), u"3306"_s);
    EXPECT_EQ(credentialsFieldOf<QLineEdit>(step, u"connectionUsername"_s)->text(), u"root"_s);
    EXPECT_EQ(credentialsFieldOf<QLineEdit>(step, u"connectionPassword"_s)->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(credentialsRowShown(step, u"rememberPassword"_s));
    EXPECT_FALSE(credentialsRowShown(step, u"isolatedCopyNote"_s));
    EXPECT_FALSE(credentialsRowShown(step, u"connectedLabel"_s)) << "nothing was tested yet";
    EXPECT_FALSE(credentialsRowShown(step, u"connectionDatabase"_s)) << "MySQL signs in without a database";

    QSignalSpy edited(&step, &ExternalDatabaseCredentialsStep::edited);
    struct Case
    {
        const char *field;
        QString typed;
        std::function<QString()> stored;
    };
    const Case cases[] = {
        {"connectionName", u" Shop"_s, [&] { return step.connection().name; }},
        {"connectionHost", u"/x"_s, [&] { return step.connection().host; }},
        {"connectionUsername", u"_ro"_s, [&] { return step.connection().username; }},
        {"connectionPassword", u"s3cret"_s, [&] { return step.password(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field);
        auto *field = credentialsFieldOf<QLineEdit>(step, QString::fromLatin1(c.field));
        const QString before = field->text();
        const qsizetype signalsBefore = edited.count();
        field->setFocus();
        field->end(false);
        QTest::keyClicks(field, c.typed);
        EXPECT_EQ(c.stored(), before + c.typed);
        EXPECT_EQ(edited.count(), signalsBefore + c.typed.size()) << "one signal per keystroke";
    }
    auto *port = credentialsFieldOf<QSpinBox>(step, u"connectionPort"_s);
    port->setValue(3310);
    EXPECT_EQ(step.connection().port, 3310);

    // Rendering the state back fills the same texts and sends no edit of its own.
    const qsizetype signalsBefore = edited.count();
    step.render(true, std::nullopt, true);
    EXPECT_EQ(edited.count(), signalsBefore);
    EXPECT_EQ(credentialsFieldOf<QLineEdit>(step, u"connectionName"_s)->text(), u"MySQL Shop"_s);
    EXPECT_EQ(credentialsFieldOf<QLineEdit>(step, u"connectionPassword"_s)->text(), u"s3cret"_s);
    EXPECT_EQ(port->value(), 3310);

    // The keyring choice follows its box, without counting as an edit of the server.
    auto *remember = credentialsFieldOf<QCheckBox>(step, u"rememberPassword"_s);
    QTest::mouseClick(remember, Qt::LeftButton);
    EXPECT_FALSE(step.remembers());
    EXPECT_EQ(edited.count(), signalsBefore);
    step.render(true, std::nullopt, true);
    EXPECT_FALSE(remember->isChecked());
}

TEST(ExternalDatabaseCredentialsStep, TheEngineAndConnectionTypeReshapeTheFormAndTheEnteredConnection)
{
    ExternalDatabaseCredentialsStep step;
    step.render(true, std::nullopt, true);
    step.show();
    QSignalSpy edited(&step, &ExternalDatabaseCredentialsStep::edited);
    auto *kind = credentialsFieldOf<QComboBox>(step, u"connectionKind"_s);
    auto *socket = credentialsFieldOf<QLineEdit>(step, u"connectionSocket"_s);

    struct Case
    {
        int index;
        ServiceKind kind;
        qint64 port;
        QString username;
        QString database;
        QString socketTitle;
    };
    const Case cases[] = {
        {2, ServiceKind::postgresql, 5432, currentLoginName(), u"postgres"_s, u"Socket directory"_s},
        {1, ServiceKind::mariaDB, 3306, u"root"_s, QString(), u"Socket file"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.index);
        const qsizetype signalsBefore = edited.count();
        pickCredentialsEntry(kind, c.index);
        EXPECT_EQ(edited.count(), signalsBefore + 1);
        step.render(true, std::nullopt, true);
        EXPECT_EQ(step.connection().kind, c.kind);
        EXPECT_EQ(step.connection().port, c.port);
        EXPECT_EQ(credentialsFieldOf<QSpinBox>(step, u"connectionPort"_s)->value(), c.port);
        EXPECT_EQ(credentialsFieldOf<QLineEdit>(step, u"connectionUsername"_s)->text(), c.username);
        EXPECT_EQ(credentialsFieldOf<QLineEdit>(step, u"connectionDatabase"_s)->text(), c.database);
        EXPECT_EQ(credentialsRowShown(step, u"connectionDatabase"_s), c.kind == ServiceKind::postgresql);
        EXPECT_EQ(socket->accessibleName(), c.socketTitle);
    }

    // A socket replaces host and port; the entered connection goes through it, the loaded one not.
    auto *type = credentialsFieldOf<QComboBox>(step, u"connectionType"_s);
    pickCredentialsEntry(type, 1);
    step.render(true, std::nullopt, true);
    EXPECT_TRUE(credentialsRowShown(step, u"connectionSocket"_s));
    EXPECT_FALSE(credentialsRowShown(step, u"connectionHost"_s));
    EXPECT_FALSE(credentialsRowShown(step, u"connectionPort"_s));
    socket->setFocus();
    QTest::keyClicks(socket, u"/run/mysqld/mysqld.sock"_s);
    EXPECT_EQ(step.entered().socketPath, u"/run/mysqld/mysqld.sock"_s);
    EXPECT_EQ(step.connection().socketPath, std::nullopt);

    // Back to the port: the typed socket is kept for later but not used.
    pickCredentialsEntry(type, 0);
    step.render(true, std::nullopt, true);
    EXPECT_TRUE(credentialsRowShown(step, u"connectionHost"_s));
    EXPECT_FALSE(credentialsRowShown(step, u"connectionSocket"_s));
    EXPECT_EQ(step.entered().socketPath, std::nullopt);
    EXPECT_EQ(socket->text(), u"/run/mysqld/mysqld.sock"_s);
}

TEST(ExternalDatabaseCredentialsStep, ALoadedImportShowsItsSocketAndTheTestedServerAndLocksWhileBusy)
{
    ExternalDatabaseCredentialsStep step;
    step.setPassword(u"old"_s);
    const ExternalDatabaseConnection server =
        ExternalDatabaseConnection::make(QUuid::createUuid(), u"Old Postgres"_s, ServiceKind::postgresql,
                                         u"127.0.0.1"_s, 5499, u"/tmp/pg"_s, u"shop"_s, u"shop"_s, u"Ruru"_s);
    step.load(server);
    EXPECT_EQ(step.password(), QString()) << "a loaded server brings no password";
    EXPECT_EQ(step.entered(), server);

    QSignalSpy edited(&step, &ExternalDatabaseCredentialsStep::edited);
    step.render(false, ExternalDatabaseProbe{u"16.4"_s, {u"shop"_s, u"postgres"_s}}, false);
    step.show();
    EXPECT_EQ(edited.count(), 0);
    EXPECT_EQ(credentialsFieldOf<QComboBox>(step, u"connectionType"_s)->currentText(), u"Unix Socket"_s);
    EXPECT_EQ(credentialsFieldOf<QLineEdit>(step, u"connectionSocket"_s)->text(), u"/tmp/pg"_s);
    EXPECT_EQ(credentialsFieldOf<QLabel>(step, u"connectionOwner"_s)->text(), u"Ruru"_s);
    // An import is read from an isolated copy: no keyring choice, the note instead.
    EXPECT_FALSE(credentialsRowShown(step, u"rememberPassword"_s));
    EXPECT_TRUE(credentialsRowShown(step, u"isolatedCopyNote"_s));
    EXPECT_TRUE(test::shownTexts(step).contains(u"Connected · 16.4 · 2 databases"_s));
    EXPECT_FALSE(credentialsFieldOf<QLineEdit>(step, u"connectionName"_s)->isEnabled())
        << "the form is locked";
    QTest::keyClicks(credentialsFieldOf<QLineEdit>(step, u"connectionName"_s), u"x"_s);
    EXPECT_EQ(step.connection().name, u"Old Postgres"_s);

    step.render(false, std::nullopt, true);
    EXPECT_FALSE(credentialsRowShown(step, u"connectedLabel"_s));
    EXPECT_TRUE(credentialsFieldOf<QLineEdit>(step, u"connectionName"_s)->isEnabled());
}

} // namespace
} // namespace kiv
