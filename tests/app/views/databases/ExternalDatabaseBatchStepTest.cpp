// The wizard's import step on its own: the cards of the prepared servers, the lines below them,
// and the import run it starts as the wizard's one operation.
#include "app/views/databases/ExternalDatabaseBatchStep.h"

#include <algorithm>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "DatabaseViewTesting.h"
#include "ModelInHome.h"
#include "app/shell/AreaContexts.h"
#include "app/views/databases/ExternalDatabaseImportCard.h"
#include "core/services/registry/ServiceManager.h"
#include "support/EventWait.h"
#include "support/LoopbackPorts.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

ExternalDatabaseConnection serverNamed(const QString &name, ServiceKind kind, int port)
{
    return ExternalDatabaseConnection::make(QUuid::createUuid(), name, kind, u"127.0.0.1"_s, port,
                                            std::nullopt, u"shop"_s, u"shop"_s, u"Other"_s);
}

ExternalDatabaseCopyReview reviewOf(const QString &destination, int port, QStringList databases)
{
    ExternalDatabaseCopyReview review;
    review.id = QUuid::createUuid();
    review.destinationName = destination;
    review.destinationPort = port;
    review.databases = std::move(databases);
    return review;
}

QStringList textsNamed(const QWidget &parent, const QString &name)
{
    QStringList texts;
    for (const QLabel *label : parent.findChildren<QLabel *>(name)) {
        if (label->isVisibleTo(&parent)) {
            texts << label->text();
        }
    }
    return texts;
}

TEST(ExternalDatabaseBatchStep, PreparedServersShowACardEachWithTheSavedAndSkippedServersBelow)
{
    test::ModelInHome home;
    ExternalDatabaseWizardOperation operation;
    ExternalDatabaseBatchStep step(databaseSheetContextOf(home.model()), operation);
    step.prepare(serverNamed(u"Shop MySQL"_s, ServiceKind::mysql, 3306), u"secret"_s,
                 reviewOf(u"MySQL 8.4"_s, 3307, {u"orders"_s, u"users"_s}), nullptr, std::nullopt);
    step.prepare(serverNamed(u"Blog Postgres"_s, ServiceKind::postgresql, 5432), u"secret"_s,
                 reviewOf(u"PostgreSQL 17"_s, 5433, {u"blog"_s}), nullptr, std::nullopt);
    step.addSavedConnection(serverNamed(u"Kept Postgres"_s, ServiceKind::postgresql, 5499));
    step.addSkipped(u"Legacy MariaDB"_s);
    step.addSkipped(u"Old MySQL"_s);
    step.render(true);
    step.show();

    EXPECT_EQ(step.importCount(), 2);
    EXPECT_TRUE(step.canImport());
    EXPECT_FALSE(step.hasRun());
    EXPECT_EQ(step.lastImported(), std::nullopt);
    EXPECT_EQ(step.findChildren<ExternalDatabaseImportCard *>().size(), 2);
    const QStringList texts = test::shownTexts(step);
    EXPECT_TRUE(texts.contains(u"Shop MySQL"_s)) << texts.join(u" | "_s).toStdString();
    EXPECT_TRUE(texts.contains(u"orders, users"_s));
    EXPECT_EQ(textsNamed(step, u"importStatus"_s), (QStringList{u"2 databases"_s, u"1 database"_s}));
    EXPECT_EQ(textsNamed(step, u"importDestination"_s),
              (QStringList{u"MySQL 8.4 · 127.0.0.1:3307"_s, u"PostgreSQL 17 · 127.0.0.1:5433"_s}));
    const QStringList saved = textsNamed(step, u"savedConnection"_s);
    ASSERT_EQ(saved.size(), 1);
    EXPECT_TRUE(saved.front().startsWith(u"Kept Postgres · "_s)) << saved.front().toStdString();
    EXPECT_EQ(textsNamed(step, u"skippedServers"_s), QStringList{u"Skipped: Legacy MariaDB, Old MySQL"_s});
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const QString &text) {
        return text.startsWith(u"Keep the original servers"_s);
    })) << "the note before an import";
    EXPECT_TRUE(textsNamed(step, u"importError"_s).isEmpty());
    for (const QString &button : {u"reviewAgain"_s, u"showImportedService"_s, u"connectSites"_s}) {
        EXPECT_TRUE(step.findChildren<QPushButton *>(button).size() == 2) << button.toStdString();
        for (const QPushButton *each : step.findChildren<QPushButton *>(button)) {
            EXPECT_FALSE(each->isVisibleTo(&step))
                << "nothing imported or failed yet: " << button.toStdString();
        }
    }
    const std::set<int> reserved = step.reservedPorts(std::nullopt);
    EXPECT_TRUE(reserved.contains(3307));
    EXPECT_TRUE(reserved.contains(5433));

    // Kept where they are, the servers are not imported: no note about stopping them.
    step.render(false);
    const QStringList kept = test::shownTexts(step);
    EXPECT_FALSE(std::any_of(kept.begin(), kept.end(), [](const QString &text) {
        return text.startsWith(u"Keep the original servers"_s);
    }));
}

TEST(ExternalDatabaseBatchStep, AnImportRunsAsTheWizardsOperationAndWaitsWhileAnotherRuns)
{
    test::ModelInHome home;
    ExternalDatabaseWizardOperation operation;
    ExternalDatabaseBatchStep step(databaseSheetContextOf(home.model()), operation);
    QSignalSpy changed(&step, &ExternalDatabaseBatchStep::changed);

    // Another check of the wizard runs: the import does not start.
    const ExternalDatabaseWizardOperation::Handle other = operation.begin();
    step.runImports(true);
    EXPECT_FALSE(step.hasRun());
    EXPECT_EQ(operation.ended(), other.ended) << "the other operation stays the running one";
    operation.end(other);

    // With nothing left to import the run ends at once and gives the wizard back.
    step.runImports(true);
    EXPECT_TRUE(step.hasRun());
    ASSERT_TRUE(test::waitUntil([&] { return !operation.isRunning(); }));
    EXPECT_GE(changed.count(), 1);
    EXPECT_FALSE(step.canImport());
    EXPECT_EQ(step.lastImported(), std::nullopt);
}

TEST(ExternalDatabaseBatchStep, AFailedImportIsAnActivityLineAsASuccessIs)
{
    test::ModelInHome home;
    ExternalDatabaseWizardOperation operation;
    ExternalDatabaseBatchStep step(databaseSheetContextOf(home.model()), operation);
    // Nothing listens on the source's port: the copy cannot read it.
    step.prepare(serverNamed(u"Shop MySQL"_s, ServiceKind::mysql, test::freeLoopbackPort()), u"secret"_s,
                 reviewOf(u"MySQL 8.4"_s, test::freeLoopbackPort(), {u"orders"_s}), nullptr, std::nullopt);
    step.render(true);
    step.show();
    const std::size_t before = home->activity().size();

    step.runImports(true);
    ASSERT_TRUE(test::waitUntil([&] { return !operation.isRunning(); }));
    step.render(true);
    const QStringList errors = textsNamed(step, u"importError"_s);
    ASSERT_EQ(errors.size(), 1);
    ASSERT_EQ(home->activity().size(), before + 1);
    const ActivityItem &line = home->activity().front();
    EXPECT_TRUE(line.failed);
    EXPECT_EQ(line.text, u"Could not import Shop MySQL: "_s + errors.front());
    EXPECT_TRUE(home->services().instances().empty());
}

} // namespace
} // namespace kiv
