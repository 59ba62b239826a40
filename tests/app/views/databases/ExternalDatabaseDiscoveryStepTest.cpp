// The wizard's list of other tools' servers on its own, over a scan that reports what the test
// says it found: the ticks, Select All, the offered subset and a failed scan.
#include "app/views/databases/ExternalDatabaseDiscoveryStep.h"

#include <stdexcept>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "DatabaseViewTesting.h"
#include "ModelInHome.h"
#include "app/model/AppDatabaseDiscovery.h"
#include "app/shell/AreaContexts.h"
#include "app/support/EmptyPanel.h"
#include "core/externaldb/adoption/ExternalDatabaseAdoptionStore.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

QCoro::Task<std::vector<ExternalDatabaseConnection>>
reportFound(std::vector<ExternalDatabaseConnection> found, bool fails)
{
    if (fails) {
        throw std::runtime_error("the scan broke");
    }
    co_return found;
}

ExternalDatabaseConnection server(const QString &name, ServiceKind kind, std::int64_t port)
{
    return ExternalDatabaseConnection::make(QUuid::createUuid(), name, kind, u"127.0.0.1"_s, port,
                                            std::nullopt, std::nullopt, std::nullopt, u"Other"_s);
}

/// The app's model with an adoption store and discovery of their own whose scans find `found`
/// (or fail), and the sheet context over them.
struct ScanFinding
{
    explicit ScanFinding(std::vector<ExternalDatabaseConnection> servers, bool scanFails = false)
        : found(std::move(servers))
        , fails(scanFails)
        , store(databaseSheetContextOf(home.model()).root,
                [this](std::set<std::int64_t>, QStringList, CancellationToken) {
                    return reportFound(found, fails);
                })
        , discovery(home->runner(), home->services(), home->externalDatabases(), store)
        , context(databaseSheetContextOf(home.model()))
    {
        context.adoption = store;
        context.discovery = discovery;
    }

    test::ModelInHome home;
    std::vector<ExternalDatabaseConnection> found;
    bool fails;
    ExternalDatabaseAdoptionStore store;
    AppDatabaseDiscovery discovery;
    DatabaseSheetContext context;
};

/// Renders `step` at its changes and scans, as the wizard does, and shows it.
void follow(ExternalDatabaseDiscoveryStep &step)
{
    QObject::connect(&step, &ExternalDatabaseDiscoveryStep::changed, &step, [&step] { step.render(); });
    QObject::connect(&step, &ExternalDatabaseDiscoveryStep::scanned, &step, [&step] { step.render(); });
    step.render();
    step.show();
}

/// Clicks Scan Again and waits for the scan's end; its failure sentence, if any.
std::optional<QString> scanAgain(ExternalDatabaseDiscoveryStep &step)
{
    QSignalSpy scanned(&step, &ExternalDatabaseDiscoveryStep::scanned);
    QTest::mouseClick(test::buttonNamed(step, u"scanAgain"_s), Qt::LeftButton);
    if (scanned.isEmpty() && !scanned.wait()) {
        ADD_FAILURE() << "the scan did not end";
        return std::nullopt;
    }
    return scanned.front().front().value<std::optional<QString>>();
}

QStringList listedNames(const ExternalDatabaseDiscoveryStep &step)
{
    QStringList names;
    for (const QCheckBox *tick : step.findChildren<QCheckBox *>()) {
        names << tick->accessibleName();
    }
    return names;
}

QStringList selectedNames(const ExternalDatabaseDiscoveryStep &step)
{
    QStringList names;
    for (const ExternalDatabaseConnection &selected : step.selectedServers()) {
        names << selected.name;
    }
    return names;
}

/// Clicks the tick box itself, once the rows a scan added are laid out.
void clickTick(QCheckBox *tick)
{
    QApplication::processEvents();
    QTest::mouseClick(tick, Qt::LeftButton, {}, QPoint(4, tick->height() / 2));
}

QString selectedCountText(const ExternalDatabaseDiscoveryStep &step)
{
    return step.findChild<QLabel *>(u"selectedServerCount"_s)->text();
}

TEST(ExternalDatabaseDiscoveryStep, AScanTicksEveryServerFoundAndTheTicksAndSelectAllChangeTheSelection)
{
    ScanFinding scan({server(u"Work MySQL"_s, ServiceKind::mysql, 3310),
                      server(u"Shop Postgres"_s, ServiceKind::postgresql, 5440)});
    ExternalDatabaseDiscoveryStep step(scan.context, std::nullopt);
    follow(step);
    EXPECT_EQ(selectedCountText(step), u"0 selected"_s);

    EXPECT_EQ(scanAgain(step), std::nullopt);
    EXPECT_EQ(listedNames(step), (QStringList{u"Work MySQL"_s, u"Shop Postgres"_s}));
    EXPECT_EQ(selectedNames(step), (QStringList{u"Work MySQL"_s, u"Shop Postgres"_s}));
    EXPECT_EQ(selectedCountText(step), u"2 selected"_s);
    EXPECT_FALSE(step.findChild<EmptyPanel *>(u"noCandidates"_s)->isVisibleTo(&step));
    QPushButton *selectAll = test::buttonNamed(step, u"selectAllServers"_s);
    EXPECT_EQ(selectAll->text(), u"Deselect All"_s);
    EXPECT_TRUE(selectAll->isEnabled());

    // Unticking a server leaves the other selected and offers Select All again.
    QSignalSpy changed(&step, &ExternalDatabaseDiscoveryStep::changed);
    auto *first = step.findChildren<QCheckBox *>().front();
    clickTick(first);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(selectedNames(step), QStringList{u"Shop Postgres"_s});
    EXPECT_EQ(step.selectedCount(), 1u);
    EXPECT_EQ(selectedCountText(step), u"1 selected"_s);
    EXPECT_EQ(selectAll->text(), u"Select All"_s);

    QTest::mouseClick(selectAll, Qt::LeftButton);
    EXPECT_EQ(selectedNames(step), (QStringList{u"Work MySQL"_s, u"Shop Postgres"_s}));
    EXPECT_TRUE(first->isChecked());
    QTest::mouseClick(selectAll, Qt::LeftButton);
    EXPECT_TRUE(step.selectedServers().empty());
    EXPECT_EQ(selectedCountText(step), u"0 selected"_s);
    EXPECT_FALSE(first->isChecked());

    // A new scan selects every server again.
    EXPECT_EQ(scanAgain(step), std::nullopt);
    EXPECT_EQ(step.selectedCount(), 2u);
}

TEST(ExternalDatabaseDiscoveryStep, ListsOnlyTheOfferedServersAndNothingWhenTheScanFails)
{
    const ExternalDatabaseConnection mysql = server(u"Work MySQL"_s, ServiceKind::mysql, 3310);
    const ExternalDatabaseConnection postgres = server(u"Shop Postgres"_s, ServiceKind::postgresql, 5440);
    // The offer names the server by its endpoint, whatever the scan's own record is called.
    ExternalDatabaseConnection offeredPostgres = postgres;
    offeredPostgres.id = QUuid::createUuid();
    offeredPostgres.name = u"Offered earlier"_s;
    struct Case
    {
        const char *name;
        std::optional<std::vector<ExternalDatabaseConnection>> offered;
        bool scanFails;
        QStringList listed;
        std::optional<QString> failure;
    };
    const Case cases[] = {
        {"every server found", std::nullopt, false, {u"Work MySQL"_s, u"Shop Postgres"_s}, std::nullopt},
        {"the offered server only", std::vector{offeredPostgres}, false, {u"Shop Postgres"_s}, std::nullopt},
        {"an offer of none", std::vector<ExternalDatabaseConnection>{}, false, {}, std::nullopt},
        {"a failed scan",
         std::nullopt,
         true,
         {},
         u"KIV couldn’t look for existing database servers. You can still connect to one from Services."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScanFinding scan({mysql, postgres}, c.scanFails);
        ExternalDatabaseDiscoveryStep step(scan.context, c.offered);
        follow(step);
        EXPECT_EQ(scanAgain(step), c.failure);
        EXPECT_EQ(listedNames(step), c.listed);
        EXPECT_EQ(selectedNames(step), c.listed);
        auto *empty = step.findChild<EmptyPanel *>(u"noCandidates"_s);
        EXPECT_EQ(empty->isVisibleTo(&step), c.listed.isEmpty());
        EXPECT_EQ(empty->title(), u"No servers found"_s);
        EXPECT_EQ(test::buttonNamed(step, u"selectAllServers"_s)->isEnabled(), !c.listed.isEmpty());
    }
}

TEST(ExternalDatabaseDiscoveryStep, ASearchTheWizardRunsShowsTheSpinnerAndHoldsTheButtons)
{
    ScanFinding scan({server(u"Work MySQL"_s, ServiceKind::mysql, 3310)});
    ExternalDatabaseDiscoveryStep step(scan.context, std::nullopt);
    follow(step);
    ASSERT_EQ(scanAgain(step), std::nullopt);
    auto *spinner = step.findChild<QProgressBar *>();
    EXPECT_FALSE(spinner->isVisibleTo(&step));

    QSignalSpy changed(&step, &ExternalDatabaseDiscoveryStep::changed);
    step.setDiscovering(true);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(spinner->isVisibleTo(&step));
    EXPECT_FALSE(test::buttonNamed(step, u"scanAgain"_s)->isEnabled());
    EXPECT_FALSE(test::buttonNamed(step, u"selectAllServers"_s)->isEnabled());
    EXPECT_EQ(step.findChild<EmptyPanel *>(u"noCandidates"_s)->title(), u"Looking for database servers"_s);

    step.setDiscovering(false);
    EXPECT_FALSE(spinner->isVisibleTo(&step));
    EXPECT_TRUE(test::buttonNamed(step, u"scanAgain"_s)->isEnabled());
    EXPECT_TRUE(test::buttonNamed(step, u"selectAllServers"_s)->isEnabled());
    EXPECT_EQ(step.selectedCount(), 1u) << "the wizard's own search keeps the selection";
}

} // namespace
} // namespace kiv
