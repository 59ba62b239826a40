// The app's side of its updater: which releases it accepts, the texts of a check's outcome, the
// failures it shows or ignores, and the relaunch it holds back.
#include "core/upgrades/app/NativeAppUpdater.h"

#include <QTemporaryDir>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include "core/foundation/KIVAppUpdatePolicy.h"
#include "core/foundation/KIVError.h"
#include "platform/defaults/UserDefaults.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

AppUpdateItem validItem()
{
    return AppUpdateItem{
        .archiveURL = u"https://"_s + KIVAppUpdatePolicy::feedURL().host() + u"/releases/app/2.0.0/57/"_s +
                      QString(64, u'a') + u"/KIV.dmg"_s,
        .installationType = u"application"_s,
        .displayVersion = u"2.0.0"_s,
        .buildVersion = u"57"_s,
        .length = 1000,
    };
}

TEST(NativeAppUpdater, AcceptsOnlyApplicationArchivesThePolicyAdmits)
{
    struct Case
    {
        const char *label;
        std::function<void(AppUpdateItem &)> change;
        bool accepted;
    };
    const Case cases[] = {
        {"valid", [](AppUpdateItem &) {}, true},
        {"no address", [](AppUpdateItem &i) { i.archiveURL.reset(); }, false},
        {"installer package", [](AppUpdateItem &i) { i.installationType = u"package"_s; }, false},
        {"information only", [](AppUpdateItem &i) { i.informationOnly = true; }, false},
        {"foreign port", [](AppUpdateItem &i) { i.archiveURL->replace(u".com/"_s, u".com:8443/"_s); }, false},
        {"upper-case digest",
         [](AppUpdateItem &i) { i.archiveURL->replace(QString(64, u'a'), QString(64, u'A')); }, false},
        {"empty archive", [](AppUpdateItem &i) { i.length = 0; }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        AppUpdateItem item = validItem();
        c.change(item);
        EXPECT_EQ(NativeAppUpdater::accepts(item), c.accepted);
    }

    NativeAppUpdater updater({});
    AppUpdateItem refused = validItem();
    refused.installationType = u"package"_s;
    updater.didFindValidUpdate(validItem());
    EXPECT_EQ(updater.availableVersion(), u"2.0.0 (57)"_s);
    EXPECT_EQ(test::outcome([&] { updater.shouldProceed(refused); }), NativeAppUpdater::refusedRelease);
    EXPECT_FALSE(updater.availableVersion()) << "a refused release clears the offer";
    updater.didFindValidUpdate(validItem());
    updater.didFindValidUpdate(refused);
    EXPECT_EQ(updater.availableVersion(), u"2.0.0 (57)"_s) << "the notice of a refused item changes nothing";
}

TEST(NativeAppUpdater, ShowsTheInstalledVersionAndTheOutcomeOfACheck)
{
    EXPECT_EQ(NativeAppUpdater({u"1.4.2"_s, u"318"_s, {}}).installedVersion(), u"1.4.2 (318)"_s);
    EXPECT_EQ(NativeAppUpdater({}).installedVersion(), u"0.1.0 (1)"_s);

    struct Case
    {
        std::optional<int> reason;
        QString message;
    };
    const Case cases[] = {
        {1, u"KIV is up to date."_s},
        {2, u"This version is newer than the latest published release."_s},
        {3, u"The latest release needs a different version of Linux."_s},
        {4, u"The latest release needs a different version of Linux."_s},
        {5, u"The latest release is not available for this computer."_s},
        {0, u"No compatible update is available."_s},
        {std::nullopt, u"No compatible update is available."_s},
    };
    NativeAppUpdater updater({});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason.value_or(-1));
        EXPECT_TRUE(updater.mayPerformCheck());
        EXPECT_TRUE(updater.isChecking());
        updater.didNotFindUpdate(
            SoftwareUpdateError(SoftwareUpdateError::noUpdateFound, u"none"_s, c.reason));
        EXPECT_FALSE(updater.isChecking());
        EXPECT_EQ(updater.resultMessage(), c.message);
        EXPECT_FALSE(updater.availableVersion());
    }
}

TEST(NativeAppUpdater, IgnoresNoUpdateCancelAndLaterButShowsEveryOtherFailure)
{
    NativeAppUpdater updater({});
    updater.didFinishCycle(std::make_exception_ptr(KIVError(u"The feed host is down."_s)));
    EXPECT_EQ(updater.error(), u"The feed host is down."_s);
    for (const int code : {SoftwareUpdateError::noUpdateFound, SoftwareUpdateError::installationCancelled,
                           SoftwareUpdateError::installationAuthorizeLater}) {
        SCOPED_TRACE(code);
        EXPECT_TRUE(updater.mayPerformCheck());
        updater.didFinishCycle(std::make_exception_ptr(KIVError(u"Older failure."_s)));
        updater.didAbort(std::make_exception_ptr(SoftwareUpdateError(code, u"ignored"_s)));
        EXPECT_FALSE(updater.isChecking());
        EXPECT_EQ(updater.error(), u"Older failure."_s) << "an ignored outcome keeps the earlier failure";
    }
    updater.didFinishCycle(std::make_exception_ptr(
        SoftwareUpdateError(SoftwareUpdateError::signatureInvalid, u"Bad signature."_s)));
    EXPECT_EQ(updater.error(), u"Bad signature."_s);
    updater.didFinishCycle(nullptr);
    EXPECT_EQ(updater.error(), u"Bad signature."_s) << "a cycle without an error leaves it";
}

TEST(NativeAppUpdater, ReportsAFailedStartAndTriesAgain)
{
    QTemporaryDir folder;
    UserDefaults store(u"test"_s, folder.filePath(u"updater.ini"_s));
    NativeAppUpdater updater({.updater = {.installPrefix = folder.path(), .store = &store}});
    updater.check();
    EXPECT_FALSE(updater.isStarted());
    ASSERT_TRUE(updater.error());
    EXPECT_TRUE(updater.error()->contains(u"no update signing key"_s)) << updater.error()->toStdString();
    EXPECT_FALSE(updater.isChecking()) << "no check runs";

    // Switching automatic checks off reaches the updater's own settings; the mirror keeps it.
    EXPECT_TRUE(updater.automaticallyChecks());
    updater.setAutomaticallyChecks(false);
    EXPECT_FALSE(updater.updater().automaticallyChecksForUpdates());
    EXPECT_FALSE(UserDefaults::isBooleanTrue(*store.value(SoftwareUpdater::automaticChecksKey)));
    test::waitUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_FALSE(updater.automaticallyChecks());
}

// An installation dpkg made is apt's to update: even with a key and a folder the updater never
// starts, and says so where the page shows the app's update.
TEST(NativeAppUpdater, LeavesAPackagedInstallToApt)
{
    QTemporaryDir folder;
    NativeAppUpdater updater({.updater = {.publicKey = QByteArray(32, 'k'),
                                          .installPrefix = folder.path(),
                                          .debianPackage = u"kiv"_s}});
    updater.check();
    EXPECT_FALSE(updater.isStarted());
    EXPECT_FALSE(updater.canCheckForUpdates());
    EXPECT_EQ(updater.error(),
              u"apt updates KIV, which its Debian package installed: run sudo apt update && sudo "
              "apt upgrade."_s);
}

QCoro::Task<> pretendShutDown(bool *ended)
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(50));
    *ended = true;
}

TEST(NativeAppUpdater, HoldsTheRelaunchUntilThePreparationEnded)
{
    NativeAppUpdater updater({});
    bool resumed = false;
    EXPECT_FALSE(updater.shouldPostponeRelaunch(validItem(), [&resumed] { resumed = true; }))
        << "nothing to wait for";

    bool shutDown = false;
    bool shutDownBeforeResume = false;
    updater.setPrepareForRelaunch([&shutDown] { return pretendShutDown(&shutDown); });
    EXPECT_TRUE(updater.shouldPostponeRelaunch(validItem(), [&] {
        shutDownBeforeResume = shutDown;
        resumed = true;
    }));
    EXPECT_FALSE(resumed);
    ASSERT_TRUE(test::waitUntil([&] { return resumed; }));
    EXPECT_TRUE(shutDownBeforeResume);
}

} // namespace
} // namespace kiv
