// The services pages without engines: the detail's controls by state, the page with five kinds
// and their panels, the add sheet's defaults per kind, its second port, its port check against
// KIV's own services and other programs' listeners, and the settings sheet's refusals, which keep
// what was typed and never overwrite a record changed elsewhere; the open page and sheets read a
// service's files again only on that service's own changes.
#include "app/views/services/AddServiceSheet.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>

#include <sys/inotify.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "WidgetLookup.h"
#include "app/shell/AreaContexts.h"
#include "app/shell/DestinationListModel.h"
#include "app/shell/MainWindow.h"
#include "app/support/BusyLine.h"
#include "app/support/DetailRow.h"
#include "app/support/EmptyPanel.h"
#include "app/support/ErrorLine.h"
#include "app/support/MessageBoxes.h"
#include "app/support/StatusBadge.h"
#include "app/views/databases/DatabaseViewTesting.h"
#include "app/views/databases/ExternalDatabaseConnectView.h"
#include "app/views/services/PostgresExtensionsView.h"
#include "app/views/services/ServiceActions.h"
#include "app/views/services/ServiceConnectionCard.h"
#include "app/views/services/ServiceDetail.h"
#include "app/views/services/ServiceListModel.h"
#include "app/views/services/ServiceMigrationView.h"
#include "app/views/services/ServiceSettingsSheet.h"
#include "app/views/services/ServiceTrashSheet.h"
#include "app/views/services/ServicesView.h"
#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "core/foundation/SyncWait.h"
#include "core/services/ServiceTestSupport.h"
#include "core/services/registry/ServiceManager.h"
#include "support/EventWait.h"
#include "support/LoopbackPorts.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

class ServicesWithoutEngines : public testing::Test
{
protected:
    ServicesWithoutEngines() { home.load(); }

    void open()
    {
        sheet.reset(new AddServiceSheet(addServiceContextOf(home.model())));
        sheet->show();
        EXPECT_TRUE(test::waitUntil([&] { return !sheet->isCheckingPort(); }));
    }
    void choose(ServiceKind kind)
    {
        auto *kinds = test::find<QComboBox>(sheet.get(), u"serviceKind"_s);
        kinds->setCurrentIndex(kinds->findData(rawValue(kind)));
    }
    /// Sets the port and waits for its check.
    void setPort(int port)
    {
        test::find<QSpinBox>(sheet.get(), u"servicePort"_s)->setValue(port);
        ASSERT_TRUE(test::waitUntil([&] { return !sheet->isCheckingPort(); }));
    }
    bool shown(const QString &name)
    {
        return test::find<QWidget>(sheet.get(), name)->isVisibleTo(sheet.get());
    }

    test::ModelInHome home;
    std::unique_ptr<AddServiceSheet> sheet;
};

TEST_F(ServicesWithoutEngines, EachKindStartsFromItsDefaultPortAndVersion)
{
    open();
    EXPECT_EQ(test::find<QComboBox>(sheet.get(), u"serviceKind"_s)->currentText(), u"Redis"_s);
    EXPECT_EQ(test::find<QLineEdit>(sheet.get(), u"serviceName"_s)->placeholderText(), u"Redis"_s);
    EXPECT_EQ(test::find<QComboBox>(sheet.get(), u"serviceVersion"_s)->currentText(), u"Current"_s);
    EXPECT_TRUE(test::find<QCheckBox>(sheet.get(), u"serviceAutoStart"_s)->isChecked());
    EXPECT_FALSE(shown(u"serviceSecondPort"_s));

    choose(ServiceKind::mysql);
    EXPECT_EQ(test::find<QSpinBox>(sheet.get(), u"servicePort"_s)->value(), 3306);
    EXPECT_EQ(test::find<QComboBox>(sheet.get(), u"serviceVersion"_s)->currentText(), u"Current (LTS)"_s);
    EXPECT_EQ(test::find<QComboBox>(sheet.get(), u"serviceVersion"_s)->currentData().toString(),
              u"Default"_s);

    choose(ServiceKind::mailpit);
    EXPECT_EQ(test::find<QSpinBox>(sheet.get(), u"servicePort"_s)->value(), 8025);
    ASSERT_TRUE(shown(u"serviceSecondPort"_s));
    EXPECT_EQ(test::find<QLabel>(sheet.get(), u"serviceSecondPort"_s)->text(), u"1025"_s);
    test::find<QSpinBox>(sheet.get(), u"servicePort"_s)->setValue(8026);
    EXPECT_EQ(test::find<QLabel>(sheet.get(), u"serviceSecondPort"_s)->text(), u"8027"_s);
    EXPECT_TRUE(test::find<QLabel>(sheet.get(), u"serviceExplanation"_s)
                    ->text()
                    .startsWith(u"KIV downloads, installs, and starts Mailpit"_s));
}

TEST_F(ServicesWithoutEngines, APortOfAnotherKIVServiceOffersToShowThatService)
{
    const ServiceInstance mail =
        home->services().create(ServiceKind::mailpit, u"Inbox"_s, 18025, u"Default"_s, false, u"kiv"_s);
    open();
    setPort(*mail.secondaryPort);
    auto *add = test::find<QPushButton>(sheet.get(), u"addAndStartService"_s);
    EXPECT_FALSE(add->isEnabled());
    ASSERT_TRUE(shown(u"portConflict"_s));
    EXPECT_EQ(test::find<QLabel>(sheet.get(), u"portConflictTitle"_s)->text(),
              u"Port %1 is already in use"_s.arg(*mail.secondaryPort));
    EXPECT_TRUE(shown(u"showExistingService"_s));
    EXPECT_FALSE(shown(u"useExistingServer"_s));
    test::saveScreenshot(*sheet, u"services"_s, u"add-service-port-conflict"_s);

    QTest::mouseClick(test::find<QPushButton>(sheet.get(), u"showExistingService"_s), Qt::LeftButton);
    EXPECT_EQ(home->viewState().selectedServiceID(), mail.id);
    EXPECT_EQ(home->viewState().selection(), Destination::services);
    EXPECT_FALSE(sheet->isVisible());
}

TEST_F(ServicesWithoutEngines, AnotherProgramsDatabaseServerIsOfferedForMySQLOnly)
{
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 0));
    open();
    choose(ServiceKind::mysql);
    setPort(other.serverPort());
    EXPECT_TRUE(shown(u"portConflict"_s));
    EXPECT_TRUE(shown(u"useExistingServer"_s));
    EXPECT_FALSE(shown(u"showExistingService"_s));
    // The wizard takes the typed name and opens over the sheet, which keeps what was typed when
    // the wizard is cancelled.
    test::find<QLineEdit>(sheet.get(), u"serviceName"_s)->setText(u"legacy"_s);
    QTest::mouseClick(test::find<QPushButton>(sheet.get(), u"useExistingServer"_s), Qt::LeftButton);
    auto *wizard = sheet->findChild<ExternalDatabaseConnectView *>();
    ASSERT_NE(wizard, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return wizard->isVisible(); }));
    ASSERT_TRUE(test::waitUntil(
        [&] { return wizard->findChild<QRadioButton *>(u"keepCurrentServer"_s)->isVisible(); }));
    wizard->findChild<QRadioButton *>(u"keepCurrentServer"_s)->click();
    QTest::mouseClick(test::buttonNamed(*wizard, u"wizardMain"_s), Qt::LeftButton);
    auto *connectionName = wizard->findChild<QLineEdit *>(u"connectionName"_s);
    EXPECT_TRUE(test::waitUntil([&] { return connectionName->text() == u"legacy"_s; }, 30s))
        << connectionName->text().toStdString();
    EXPECT_TRUE(sheet->isVisible());
    wizard->reject();
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(test::find<QLineEdit>(sheet.get(), u"serviceName"_s)->text(), u"legacy"_s);
    EXPECT_EQ(test::find<QSpinBox>(sheet.get(), u"servicePort"_s)->value(), other.serverPort());
    choose(ServiceKind::redis);
    setPort(other.serverPort());
    EXPECT_TRUE(shown(u"portConflict"_s));
    EXPECT_FALSE(shown(u"useExistingServer"_s));
    EXPECT_TRUE(shown(u"chooseAvailablePort"_s));
    QTest::mouseClick(test::find<QPushButton>(sheet.get(), u"chooseAvailablePort"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !sheet->isCheckingPort(); }));
    EXPECT_FALSE(shown(u"portConflict"_s));
    EXPECT_TRUE(test::find<QPushButton>(sheet.get(), u"addAndStartService"_s)->isEnabled());

    // Ports below 1024 are not probed, but cannot be added either.
    setPort(1023);
    EXPECT_FALSE(shown(u"portConflict"_s));
    EXPECT_FALSE(test::find<QPushButton>(sheet.get(), u"addAndStartService"_s)->isEnabled());
}

/// Return presses a sheet's default button even when Cancel holds the focus, as it does after
/// being the only enabled button (while the trash plan loads, while an add runs).
TEST_F(ServicesWithoutEngines, ReturnPressesTheDefaultButtonWhileCancelHasTheFocus)
{
    open();
    // Off Redis's default port, which a test beside this one may hold: a taken port keeps the add
    // disabled.
    setPort(test::freeLoopbackPort());
    auto *add = test::find<QPushButton>(sheet.get(), u"addAndStartService"_s);
    ASSERT_TRUE(test::waitUntil([&] { return add->isEnabled(); }));
    QSignalSpy adds(add, &QPushButton::clicked);
    test::find<QPushButton>(sheet.get(), u"cancelAddService"_s)->setFocus();
    QTest::keyClick(test::find<QPushButton>(sheet.get(), u"cancelAddService"_s), Qt::Key_Return);
    EXPECT_EQ(adds.count(), 1);
    EXPECT_TRUE(sheet->isVisible());
    // Without an engine to download the add fails, and the sheet stays for another try.
    ASSERT_TRUE(test::waitUntil(
        [&] { return !test::find<ErrorLine>(sheet.get(), u"addServiceError"_s)->message().isEmpty(); }, 30s));
    sheet.reset();

    const ServiceInstance cache =
        home->services().create(ServiceKind::redis, u"cache"_s, 16391, u"Default"_s, false, u"kiv"_s);
    ServiceTrashSheet trash(home->runner(), home->services(), cache);
    trash.show();
    auto *move = trash.findChild<QPushButton *>(u"moveToTrash"_s);
    ASSERT_TRUE(test::waitUntil([&] { return move->isEnabled(); }, 30s));
    auto *cancel = trash.findChild<QPushButton *>(u"cancelTrash"_s);
    cancel->setFocus();
    QTest::keyClick(cancel, Qt::Key_Return);
    ASSERT_TRUE(test::waitUntil([&] { return home->services().instances().empty(); }, 30s));
}

TEST_F(ServicesWithoutEngines, SettingsRefusalsKeepTheEditsAndAChangedRecordIsNotOverwritten)
{
    const ServiceInstance cache =
        home->services().create(ServiceKind::redis, u"cache"_s, 16379, u"Default"_s, false, u"kiv"_s);
    const ServiceInstance other =
        home->services().create(ServiceKind::redis, u"queue"_s, 16380, u"Default"_s, false, u"kiv"_s);
    struct Case
    {
        QString name;
        int port;
        QString refusal;
    };
    const Case cases[] = {
        {u"   "_s, 16379, u"Enter a name and a port from 1024 to 65534."_s},
        {u"cache"_s, 65535, u"Enter a name and a port from 1024 to 65534."_s},
        {u"cache"_s, other.port, u"Another KIV service already uses this port."_s},
    };
    for (const Case &refused : cases) {
        ServiceSettingsSheet settings(home->services(), cache);
        settings.findChild<QLineEdit *>(u"serviceName"_s)->setText(refused.name);
        settings.findChild<QSpinBox *>(u"servicePort"_s)->setValue(refused.port);
        settings.save();
        EXPECT_EQ(settings.findChild<ErrorLine *>(u"serviceSettingsError"_s)->message(), refused.refusal)
            << refused.name.toStdString() << " " << refused.port;
        EXPECT_EQ(settings.findChild<QLineEdit *>(u"serviceName"_s)->text(), refused.name);
        EXPECT_EQ(home->services().instances().front(), cache) << "the stored record is unchanged";
    }

    ServiceSettingsSheet settings(home->services(), cache);
    settings.findChild<QLineEdit *>(u"serviceName"_s)->setText(u" cache "_s);
    settings.findChild<QSpinBox *>(u"servicePort"_s)->setValue(1024);
    // Meanwhile the start flag changes elsewhere, over the command line for instance.
    home->services().setAutoStart(true, cache);
    settings.save();
    EXPECT_EQ(
        settings.findChild<ErrorLine *>(u"serviceSettingsError"_s)->message(),
        u"This service changed while Service Settings was open. Close and reopen its settings to review the "
        "current values."_s);
    EXPECT_TRUE(home->services().instances().front().autoStart);

    ServiceSettingsSheet fresh(home->services(), home->services().instances().front());
    fresh.findChild<QLineEdit *>(u"serviceName"_s)->setText(u" cache "_s);
    fresh.findChild<QSpinBox *>(u"servicePort"_s)->setValue(1024);
    fresh.save();
    EXPECT_EQ(fresh.result(), QDialog::Accepted);
    EXPECT_EQ(home->services().instances().front().name, u" cache "_s) << "stored as typed";
    EXPECT_EQ(home->services().instances().front().port, 1024);
}

TEST_F(ServicesWithoutEngines, ThePageListsFiveKindsWithTheirPanels)
{
    ServiceManager &services = home->services();
    const ServiceInstance postgres =
        services.create(ServiceKind::postgresql, u"maps"_s, 15432, u"Default"_s, false, u"kiv"_s);
    services.create(ServiceKind::mysql, u"shop"_s, 13306, u"Default"_s, true, u"kiv"_s);
    services.create(ServiceKind::redis, u"cache"_s, 16379, u"Default"_s, false, u"kiv"_s);
    const ServiceInstance mail =
        services.create(ServiceKind::mailpit, u"Inbox"_s, 18025, u"Default"_s, false, u"kiv"_s);
    const ServiceInstance storage =
        services.create(ServiceKind::minio, u"uploads"_s, 19000, u"Default"_s, false, u"kiv"_s);
    home->viewState().setSelectedServiceID(postgres.id);
    ServicesView page(servicesContextOf(home.model()));
    page.resize(test::firstRunPageSize(home.model()));
    page.show();
    auto *list = page.findChild<QTreeView *>(u"serviceList"_s);
    const QModelIndex managed = list->model()->index(0, 0);
    EXPECT_EQ(managed.data().toString(), u"Managed by KIV"_s);
    ASSERT_EQ(list->model()->rowCount(managed), 5);
    EXPECT_EQ(list->model()->index(4, 0, managed).data(ServiceListModel::detailRole).toString(),
              u"MinIO · 19000"_s);
    auto *card = page.findChild<PostgresExtensionsView *>(u"postgresExtensions"_s);
    ASSERT_NE(card, nullptr) << "a PostgreSQL service shows its extensions";
    EXPECT_TRUE(card->isVisible());
    test::saveScreenshot(page, u"services"_s, u"services-five-kinds"_s);
    test::saveScreenshot(*card, u"services"_s, u"postgres-extensions"_s);
    {
        // The migration sheet of a source whose engines are still to be installed.
        ServiceMigrationView migration(servicesContextOf(home.model()), postgres, {});
        migration.show();
        EXPECT_EQ(migration.findChild<QComboBox *>(u"destinationVersion"_s)->currentText(),
                  u"Current release"_s);
        EXPECT_EQ(migration.findChild<QSpinBox *>(u"migratedPort"_s)->value(), 15434);
        EXPECT_TRUE(migration.findChild<QPushButton *>(u"installSourceVersion"_s)->isVisible());
        EXPECT_FALSE(migration.findChild<QPushButton *>(u"reviewMigration"_s)->isEnabled());
        test::saveScreenshot(migration, u"services"_s, u"service-migration-sheet"_s);
    }

    home->viewState().setSelectedServiceID(mail.id);
    const auto shownLabel = [&](const QString &name) {
        for (QLabel *label : page.findChildren<QLabel *>(name)) {
            if (label->isVisible()) {
                return label->text();
            }
        }
        return QString();
    };
    ASSERT_TRUE(test::waitUntil([&] { return shownLabel(u"connectionPort"_s) == u"18025"_s; }));
    EXPECT_EQ(shownLabel(u"connectionSecondPort"_s), QString::number(*mail.secondaryPort));
    bool smtpRow = false;
    for (const DetailRow *row : page.findChildren<DetailRow *>()) {
        smtpRow = smtpRow || (row->isVisible() && row->title() == u"SMTP port"_s);
    }
    EXPECT_TRUE(smtpRow) << "the mail catcher's second port is its SMTP port";
    for (const auto *panel : page.findChildren<PostgresExtensionsView *>()) {
        EXPECT_FALSE(panel->isVisible()) << "only PostgreSQL shows its extensions";
    }
    home->viewState().setSelectedServiceID(storage.id);
    ASSERT_TRUE(test::waitUntil([&] { return shownLabel(u"connectionPort"_s) == u"19000"_s; }));
    test::saveScreenshot(page, u"services"_s, u"service-detail-storage"_s);
    // Object storage alone offers HTTPS, changed through the registry while the service is stopped.
    QCheckBox *https = nullptr;
    for (QCheckBox *candidate : page.findChildren<QCheckBox *>(u"storageHTTPS"_s)) {
        https = candidate->isVisible() ? candidate : https;
    }
    ASSERT_NE(https, nullptr);
    EXPECT_FALSE(https->isChecked());
    ASSERT_TRUE(https->isEnabled());
    https->click();
    ASSERT_TRUE(test::waitUntil([&] { return !home->activity().empty(); }, 60s));
    // The outcome itself: a failure is recorded under the same words with its reason after them.
    EXPECT_EQ(home->activity().front().text, u"Enabled storage HTTPS"_s);
    EXPECT_FALSE(home->activity().front().failed);
    const auto stored = std::find_if(home->services().instances().begin(), home->services().instances().end(),
                                     [&](const ServiceInstance &entry) { return entry.id == storage.id; });
    ASSERT_NE(stored, home->services().instances().end());
    EXPECT_TRUE(stored->tlsEnabled);
    EXPECT_TRUE(https->isChecked());
}

TEST_F(ServicesWithoutEngines, TheDetailsControlsFollowTheServicesState)
{
    ServiceManager &services = home->services();
    const ServiceInstance shop =
        services.create(ServiceKind::mysql, u"shop"_s, 13306, u"Default"_s, false, u"kiv"_s);
    ServiceDetail detail(servicesContextOf(home.model()), shop.id);
    detail.show();
    auto *run = detail.findChild<QPushButton *>(u"serviceRun"_s);
    auto *restart = detail.findChild<QPushButton *>(u"serviceRestart"_s);
    auto *badge = detail.findChild<StatusBadge *>(u"serviceBadge"_s);
    const auto action = [&](const QString &name) { return detail.findChild<QAction *>(name); };
    struct Case
    {
        ServiceStatus status;
        QString run;
        QString badge;
        bool restarts;
        bool copies; ///< clone, migrate and trash
    };
    const Case cases[] = {
        {ServiceStatus::stopped(), u"Start"_s, u"Stopped"_s, false, true},
        {ServiceStatus::starting(), u"Cancel"_s, u"Starting"_s, false, false},
        {ServiceStatus::running(), u"Stop"_s, u"Running"_s, true, false},
        {ServiceStatus::failed(u"The data folder is damaged."_s), u"Start"_s, u"Needs attention"_s, false,
         true},
    };
    for (const Case &state : cases) {
        SCOPED_TRACE(state.badge.toStdString());
        ServiceManagerTestAccess::setStatus(services, shop.id, state.status);
        EXPECT_EQ(run->text(), state.run);
        EXPECT_TRUE(run->isEnabled());
        EXPECT_EQ(badge->label(), state.badge);
        EXPECT_EQ(badge->isActive(), state.status.isRunning());
        EXPECT_EQ(restart->isEnabled(), state.restarts);
        for (const QString &name : {u"cloneService"_s, u"migrateService"_s, u"trashService"_s}) {
            EXPECT_EQ(action(name)->isEnabled(), state.copies) << name.toStdString();
        }
        EXPECT_TRUE(action(u"editService"_s)->isEnabled());
        EXPECT_TRUE(action(u"removeService"_s)->isEnabled());
    }
    EXPECT_EQ(detail.findChild<ErrorLine *>(u"serviceFailure"_s)->message(),
              u"The data folder is damaged."_s);
    EXPECT_TRUE(action(u"migrateService"_s)->isVisible()) << "MySQL moves to newer versions";

    // Reserved for a migration: nothing starts or changes it meanwhile.
    ServiceManagerTestAccess::setStatus(services, shop.id, ServiceStatus::stopped());
    services.reserveMigrationInstance(shop);
    EXPECT_FALSE(run->isEnabled());
    EXPECT_FALSE(detail.findChild<QCheckBox *>(u"serviceAutoStart"_s)->isEnabled());
    for (const QString &name : {u"editService"_s, u"cloneService"_s, u"removeService"_s, u"trashService"_s}) {
        EXPECT_FALSE(action(name)->isEnabled()) << name.toStdString();
    }
    services.finishMigration(shop);
    EXPECT_TRUE(run->isEnabled());

    // A runtime update's download shows what it does and how far it got.
    auto *progress = detail.findChild<BusyLine *>(u"serviceProgress"_s);
    EXPECT_FALSE(progress->isVisibleTo(&detail));
    ServiceManagerTestAccess::setRuntimeUpdateProgress(services, shop.id,
                                                       {u"Downloading MySQL…"_s, 1'500'000, 3'000'000});
    ServiceManagerTestAccess::setStatus(services, shop.id, ServiceStatus::running());
    ASSERT_TRUE(progress->isVisibleTo(&detail));
    EXPECT_TRUE(progress->findChild<QLabel *>()->text().startsWith(u"Downloading MySQL… · "_s))
        << progress->findChild<QLabel *>()->text().toStdString();
    EXPECT_EQ(progress->findChild<QProgressBar *>()->value(), 50);

    // The upgrade row leads with a spinner while it works and with an info mark once it failed.
    auto *migration = detail.findChild<QWidget *>(u"runtimeMigration"_s);
    auto *spinner = detail.findChild<QProgressBar *>(u"runtimeMigrationSpinner"_s);
    auto *symbol = detail.findChild<QLabel *>(u"runtimeMigrationSymbol"_s);
    ASSERT_NE(spinner, nullptr);
    ASSERT_NE(symbol, nullptr);
    const struct
    {
        ServiceRuntimeMigrationState state;
        bool spins;
    } marks[] = {
        {ServiceRuntimeMigrationState::preparing(u"Verifying MySQL 8.4…"_s), true},
        {ServiceRuntimeMigrationState::failedUsingExisting(u"Kept the existing runtime."_s), false},
        {ServiceRuntimeMigrationState::failed(u"The upgrade failed."_s), false},
    };
    for (const auto &mark : marks) {
        SCOPED_TRACE(mark.state.text.toStdString());
        ServiceManagerTestAccess::setRuntimeMigration(services, shop.id, mark.state);
        ASSERT_TRUE(migration->isVisibleTo(&detail));
        EXPECT_EQ(detail.findChild<QLabel *>(u"runtimeMigrationText"_s)->text(), mark.state.text);
        EXPECT_EQ(spinner->isVisibleTo(&detail), mark.spins);
        EXPECT_EQ(symbol->isVisibleTo(&detail), !mark.spins);
        EXPECT_EQ(spinner->maximum(), 0) << "the spinner has no known end";
    }
    ServiceManagerTestAccess::setRuntimeMigration(services, shop.id,
                                                  ServiceRuntimeMigrationState::complete());
    EXPECT_FALSE(migration->isVisibleTo(&detail));
    ServiceManagerTestAccess::finishRuntimeUpdate(services, shop.id);
    EXPECT_FALSE(progress->isVisibleTo(&detail));
}

/// Counts the opens the kernel reports of a folder's files and of its subfolders' files, whoever
/// opens them: what strace would show of the folder.
class FolderOpens
{
public:
    explicit FolderOpens(const QString &folder)
        : m_inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        QStringList folders{folder};
        for (const QFileInfo &entry : QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            folders << entry.filePath();
        }
        for (const QString &watched : folders) {
            EXPECT_GE(inotify_add_watch(m_inotify, QFile::encodeName(watched).constData(), IN_OPEN), 0);
        }
    }
    ~FolderOpens() { ::close(m_inotify); }
    FolderOpens(const FolderOpens &) = delete;
    FolderOpens &operator=(const FolderOpens &) = delete;

    /// The opens reported since the last call.
    int take()
    {
        QCoreApplication::processEvents();
        int opens = 0;
        alignas(inotify_event) char buffer[16384];
        for (ssize_t length; (length = ::read(m_inotify, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < length;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                opens += (event->mask & IN_OPEN) ? 1 : 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return opens;
    }

private:
    int m_inotify;
};

TEST_F(ServicesWithoutEngines, OpenPagesReadAServicesFilesOnlyOnItsOwnChanges)
{
    ServiceManager &services = home->services();
    const ServiceInstance shop =
        services.create(ServiceKind::mysql, u"shop"_s, 13306, u"Default"_s, false, u"kiv"_s);
    ServiceInstance cache =
        services.create(ServiceKind::redis, u"cache"_s, 16379, u"Default"_s, false, u"kiv"_s);
    home->viewState().setSelectedServiceID(shop.id);
    // The page with its list, the shop's detail and connection card, and two of its sheets.
    ServicesView page(servicesContextOf(home.model()));
    page.resize(test::firstRunPageSize(home.model()));
    page.show();
    auto *detail = page.findChild<ServiceDetail *>();
    ASSERT_NE(detail, nullptr);
    ASSERT_EQ(detail->instanceID(), shop.id);
    ASSERT_NE(detail->findChild<ServiceConnectionCard *>(), nullptr);
    // The recent output's own periodic read is not what this counts.
    for (QTimer *timer : detail->findChildren<QTimer *>()) {
        timer->stop();
    }
    ServiceMigrationView migration(servicesContextOf(home.model()), shop, {});
    migration.show();
    ServiceSettingsSheet settings(home->services(), shop);
    settings.show();

    FolderOpens opens(services.directory(shop));
    ASSERT_EQ(opens.take(), 0);
    const std::function<void()> otherChanges[] = {
        [&] { ServiceManagerTestAccess::setStatus(services, cache.id, ServiceStatus::starting()); },
        [&] { ServiceManagerTestAccess::setStatus(services, cache.id, ServiceStatus::running()); },
        [&] {
            ServiceManagerTestAccess::setRuntimeMigration(
                services, cache.id, ServiceRuntimeMigrationState::preparing(u"Verifying Redis…"_s));
        },
        [&] { ServiceManagerTestAccess::setRuntimeMigration(services, cache.id, std::nullopt); },
        [&] {
            cache.name = u"sessions"_s;
            services.update(cache);
        },
        [&] { services.setAutoStart(true, cache); },
        [&] { ServiceManagerTestAccess::setStatus(services, cache.id, ServiceStatus::stopped()); },
    };
    int step = 0;
    for (const auto &change : otherChanges) {
        change();
        EXPECT_EQ(opens.take(), 0) << "another service's change " << step++ << " read the shop's files";
    }

    // The shop's own change is read at once.
    ServiceManagerTestAccess::setStatus(services, shop.id, ServiceStatus::running());
    EXPECT_GT(opens.take(), 0);
    EXPECT_EQ(page.findChild<ServiceDetail *>(), detail) << "the same pane followed";
}

/// The activity line whose text is `text`, if any.
std::optional<ActivityItem> activityLine(AppModel &model, const QString &text)
{
    for (const ActivityItem &item : model.activity()) {
        if (item.text.startsWith(text)) {
            return item;
        }
    }
    return std::nullopt;
}

TEST(ServiceActions, CloneAndRemoveAreRecordedAndAStartWithoutItsEngineFailsInTheLog)
{
    test::ModelInHome home;
    home.load();
    ServiceManager &services = home->services();
    const ServiceInstance shop =
        services.create(ServiceKind::redis, u"shop"_s, 16379, u"Default"_s, false, u"kiv"_s);

    ServiceActions::clone(&home->runner(), &home->services(), shop);
    ASSERT_TRUE(test::waitUntil([&] { return services.instances().size() == 2; }));
    ASSERT_TRUE(test::waitUntil([&] { return activityLine(home.model(), u"Cloned shop"_s).has_value(); }));
    EXPECT_FALSE(activityLine(home.model(), u"Cloned shop"_s)->failed);
    const auto copy = std::find_if(services.instances().begin(), services.instances().end(),
                                   [&](const ServiceInstance &i) { return i.id != shop.id; });
    EXPECT_NE(copy->name, shop.name);
    EXPECT_NE(copy->port, shop.port);

    ServiceActions::remove(&home->runner(), &home->services(), shop);
    ASSERT_TRUE(test::waitUntil([&] { return activityLine(home.model(), u"Removed shop"_s).has_value(); }));
    EXPECT_FALSE(activityLine(home.model(), u"Removed shop"_s)->failed);
    ASSERT_EQ(services.instances().size(), 1u);
    EXPECT_NE(services.instances().front().id, shop.id);

    // No engine is installed in this home: the start fails, and says so both in the log and as
    // the app's error text.
    const ServiceInstance left = services.instances().front();
    ServiceActions::toggle(&home->runner(), &home->services(), left);
    ASSERT_TRUE(test::waitUntil([&] {
        const auto line = activityLine(home.model(), u"Started "_s + left.name);
        return line && line->failed;
    }));
    ASSERT_TRUE(home->error().has_value());
    EXPECT_FALSE(home->error()->isEmpty());
    EXPECT_EQ(activityLine(home.model(), u"Started "_s + left.name)->text,
              u"Started "_s + left.name + u": "_s + *home->error());
    EXPECT_FALSE(services.status(left.id).isRunning());
}

TEST(ServiceConnectionCard, CopiesThePortAndOffersTheClientAndHTTPSByTheServicesState)
{
    test::ModelInHome home;
    home.load();
    ServiceManager &services = home->services();
    const ServiceInstance storage =
        services.create(ServiceKind::minio, u"files"_s, 19000, u"Default"_s, false, u"kiv"_s);
    ServiceConnectionCard card(servicesContextOf(home.model()), storage.id);
    card.show();
    const auto find = [&](const QString &name) { return card.findChild<QWidget *>(name); };
    EXPECT_EQ(card.findChild<QLabel *>(u"connectionPort"_s)->text(), u"19000"_s);
    EXPECT_TRUE(card.findChild<QLabel *>(u"connectionURL"_s)->text().contains(u"19000"_s));

    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(card.findChild<QToolButton *>(u"copyPort"_s), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), u"19000"_s);

    struct Case
    {
        ServiceStatus status;
        bool opens;      ///< the dashboard button
        bool changesTLS; ///< the HTTPS toggle
    };
    const Case cases[] = {
        {ServiceStatus::stopped(), false, true},
        {ServiceStatus::starting(), false, false},
        {ServiceStatus::running(), true, false},
        {ServiceStatus::failed(u"The data folder is damaged."_s), false, true},
    };
    auto *client = card.findChild<QPushButton *>(u"openServiceClient"_s);
    for (const Case &state : cases) {
        SCOPED_TRACE(static_cast<int>(state.status.phase));
        ServiceManagerTestAccess::setStatus(services, storage.id, state.status);
        EXPECT_TRUE(client->isVisibleTo(&card));
        EXPECT_EQ(client->text(), u"Open Dashboard"_s);
        EXPECT_EQ(client->isEnabled(), state.opens);
        EXPECT_TRUE(find(u"storageHTTPS"_s)->isVisibleTo(&card));
        EXPECT_EQ(find(u"storageHTTPS"_s)->isEnabled(), state.changesTLS);
    }
}

TEST(ServiceConnectionCard, FollowsAChangedPortAndShowsNoHTTPSForADatabase)
{
    test::ModelInHome home;
    home.load();
    ServiceManager &services = home->services();
    const ServiceInstance shop =
        services.create(ServiceKind::mysql, u"shop"_s, 13306, u"Default"_s, false, u"kiv"_s);
    ServiceConnectionCard card(servicesContextOf(home.model()), shop.id);
    card.show();
    EXPECT_FALSE(card.findChild<QWidget *>(u"storageHTTPS"_s)->isVisibleTo(&card));
    EXPECT_EQ(card.findChild<QPushButton *>(u"openServiceClient"_s)->text(), u"Open in Database Client"_s);

    test::awaitWithin(services.moveToPort(shop, 13307));
    EXPECT_EQ(card.findChild<QLabel *>(u"connectionPort"_s)->text(), u"13307"_s);
    EXPECT_TRUE(card.findChild<QLabel *>(u"connectionURL"_s)->text().contains(u"13307"_s));
    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(card.findChild<QToolButton *>(u"copyPort"_s), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), u"13307"_s);
}

// A list that could not be read is said as a failure with the file's place, and nothing is
// offered that its refused save would undo.
TEST(ServicesPageOverADamagedList, SaysTheFailureAndWhereTheFileIsInsteadOfAnEmptyList)
{
    test::ModelInHome home(test::ModelInHome::DataRootFiles{
        {{u"services.json"_s, R"([{"id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "name": 7}])"}}});
    home.load();
    ServicesView page(servicesContextOf(home.model()));
    page.show();
    auto *empty = page.findChild<QWidget *>(u"noServices"_s);
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->isVisible());
    auto *panel = empty->findChild<EmptyPanel *>();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->title(), u"Services Could Not Be Read"_s);
    EXPECT_EQ(panel->description(),
              u"KIV could not read its service list ("_s + home.root() +
                  u"/services.json): The value of “name” in a service record is not text. "
                  u"The file is kept as it was; repair or move it, then restart KIV."_s);
    EXPECT_FALSE(empty->findChild<QPushButton *>(u"addFirstService"_s)->isVisible());
}

// A service list that could not be read is said on the page of the window from the launch and
// takes no new service: in the empty state, and above a list that an existing database fills.
TEST(ServicesPageWindowOverADamagedList, SaysWhyAtLaunchAndOffersNoNewService)
{
    MessageBoxScript::script();
    const QByteArray damaged = R"([{"id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "name": 7}])";
    test::ModelInHome home(test::ModelInHome::DataRootFiles{{{u"services.json"_s, damaged}}});
    home.load();
    MainWindow window{&home.model()};
    window.resize(MainWindow::firstRunSize);
    window.show();
    auto *sidebar = window.findChild<QListView *>(u"sidebar"_s);
    sidebar->setCurrentIndex(sidebar->model()->index(DestinationListModel::row(Destination::services), 0));
    EXPECT_EQ(home->error(), std::nullopt) << "an unasked refusal reached the banner";
    ASSERT_TRUE(home->services().registryFailure().has_value());
    const QString failure = *home->services().registryFailure();
    auto *empty = window.findChild<QWidget *>(u"noServices"_s);
    ASSERT_TRUE(empty->isVisible());
    EXPECT_EQ(empty->findChild<EmptyPanel *>()->description(), failure);
    auto *line = window.findChild<ErrorLine *>(u"servicesRefusal"_s);
    EXPECT_FALSE(line->isVisible()) << "the empty state says it already";
    EXPECT_FALSE(window.findChild<QPushButton *>(u"addFirstService"_s)->isVisible());
    auto *create = window.findChild<QAction *>(u"createService"_s);
    EXPECT_FALSE(create->isEnabled());
    create->trigger();
    EXPECT_FALSE(home->viewState().showAddService());
    EXPECT_TRUE(window.findChild<QAction *>(u"connectExistingDatabase"_s)->isEnabled())
        << "a connection is saved elsewhere";
    test::saveScreenshot(window, u"services"_s, u"services-unreadable"_s);

    syncWait(home->externalDatabases().save(
        ExternalDatabaseConnection::make(QUuid::createUuid(), u"Shop MySQL"_s, ServiceKind::mysql,
                                         u"127.0.0.1"_s, 3306, std::nullopt, u"shop"_s, std::nullopt,
                                         u"Other"_s),
        std::nullopt, false));
    ASSERT_TRUE(
        test::waitUntil([&] { return window.findChild<QWidget *>(u"servicesSplitter"_s)->isVisible(); }));
    EXPECT_TRUE(line->isVisible());
    EXPECT_EQ(line->message(), failure);
    EXPECT_FALSE(create->isEnabled());
    test::saveScreenshot(window, u"services"_s, u"services-unreadable-with-database"_s);
    EXPECT_EQ(test::readFile(home.root() + u"/services.json"_s), damaged);
}

} // namespace
} // namespace kiv
