// The small runtime widgets on their own, over a model in a fake home: the switch confirmation
// for an external runtime, the other-installations section, the preview details and the
// installed mark.
#include <algorithm>

#include <QAction>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/model/AppRuntimeChanges.h"
#include "app/shell/AreaContexts.h"
#include "app/support/Launch.h"
#include "app/views/runtimes/InstalledLabel.h"
#include "app/views/runtimes/PHPExtensionsTab.h"
#include "app/views/runtimes/PHPPreviewDetails.h"
#include "app/views/runtimes/PHPSettingsSheet.h"
#include "app/views/runtimes/RuntimeActions.h"
#include "app/views/runtimes/RuntimeDownloadControl.h"
#include "app/views/runtimes/RuntimeExternalInstallations.h"
#include "app/views/runtimes/SwitchToKIVSheet.h"
#include "core/routing/LocalHelperRegistration.h"
#include "core/runtimes/PHPPreviewDisclosure.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/runtimes/RuntimeSources.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

RuntimeInstallation external(RuntimeFamily family, const QString &version)
{
    return RuntimeInstallation::make(family, version, u"/usr/bin/runtime-"_s + version, u"Debian"_s, true);
}

QCoro::Task<> sheetDownloadUntilCancelled(CancellationToken cancel)
{
    co_await LocalHelperRegistration::cancellableSleep(cancel)(10min);
}

TEST(SwitchToKIVSheet, SaysWhatTheSwitchDoesForEachKindOfTarget)
{
    test::ModelInHome home;
    home.load();
    const RuntimeInstallation installed = RuntimeInstallation::make(
        RuntimeFamily::php, u"8.4.7"_s, u"/opt/kiv/php/8.4.7/bin/php"_s, managedRuntimeSource, false);
    struct Case
    {
        const char *label;
        RuntimeFamily family;
        RuntimeSources::TransitionTarget target;
        QString confirm;
        bool mentionsRestart;
        bool mentionsPreview;
    };
    const Case cases[] = {
        {"installed PHP", RuntimeFamily::php, installed, u"Switch Default"_s, true, false},
        {"PHP preview to download", RuntimeFamily::php,
         RuntimeRelease{RuntimeFamily::php, u"8.6.0RC1"_s, {}, u"8.6.0RC1"_s}, u"Install and Switch"_s, true,
         true},
        {"Bun to download", RuntimeFamily::bun,
         RuntimeRelease{RuntimeFamily::bun, u"1.2.3"_s, {}, u"1.2.3"_s}, u"Install and Switch"_s, false,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        auto *sheet =
            new SwitchToKIVSheet(runtimesContextOf(home.model()), external(c.family, u"1.0"_s), c.target);
        QPointer<SwitchToKIVSheet> alive(sheet);
        sheet->show();
        EXPECT_EQ(sheet->findChild<QPushButton *>(u"confirmSwitch"_s)->text(), c.confirm);
        EXPECT_EQ(sheet->findChild<QLabel *>(u"switchPins"_s)->text().contains(u"restart briefly"_s),
                  c.mentionsRestart);
        EXPECT_EQ(sheet->findChild<QLabel *>(u"switchPreview"_s) != nullptr, c.mentionsPreview);
        QTest::mouseClick(sheet->findChild<QPushButton *>(u"cancelSwitchSheet"_s), Qt::LeftButton);
        EXPECT_TRUE(test::waitUntil([&] { return alive.isNull(); })) << "the sheet deletes itself";
    }
}

TEST(SwitchToKIVSheet, ConfirmingRequestsTheSwitchButNotWhileADownloadIsQueued)
{
    test::ModelInHome home;
    home.load();
    const RuntimeRelease target{RuntimeFamily::php, u"8.4.7"_s, {}, u"8.4.7"_s};
    auto *sheet = new SwitchToKIVSheet(runtimesContextOf(home.model()),
                                       external(RuntimeFamily::php, u"8.4.1"_s), target);
    QPointer<SwitchToKIVSheet> alive(sheet);
    QSignalSpy requested(sheet, &SwitchToKIVSheet::switchRequested);
    sheet->show();
    auto *confirm = sheet->findChild<QPushButton *>(u"confirmSwitch"_s);
    ASSERT_TRUE(confirm->isEnabled());

    ASSERT_TRUE(
        home->runtimeDownloads().enqueue(RuntimeRelease{RuntimeFamily::node, u"22.4.0"_s, {}, u"22.4.0"_s},
                                         [](RuntimeRelease, CancellationToken cancel) {
                                             return sheetDownloadUntilCancelled(std::move(cancel));
                                         }));
    EXPECT_TRUE(test::waitUntil([&] { return !confirm->isEnabled(); })) << "the queue's change disables it";
    QTest::mouseClick(confirm, Qt::LeftButton);
    EXPECT_EQ(requested.count(), 0);
    test::awaitWithin(home->runtimeDownloads().cancelAndWait());
    ASSERT_TRUE(test::waitUntil([&] { return confirm->isEnabled(); }));

    QTest::mouseClick(confirm, Qt::LeftButton);
    EXPECT_EQ(requested.count(), 1);
    EXPECT_TRUE(test::waitUntil([&] { return alive.isNull(); }));
}

TEST(RuntimeExternalInstallations, ListsTheSystemsOwnRuntimeAndOpensItsSettings)
{
    test::ModelInHome home;
    home.load();
    const std::vector<RuntimeInstallation> found =
        RuntimeSources::externalInstallations(home->runtimes().installations(), RuntimeFamily::php);
    if (found.empty()) {
        GTEST_SKIP() << "no PHP outside the data root on this machine";
    }
    std::optional<RuntimeInstallation> opened;
    RuntimeExternalInstallations section(runtimesContextOf(home.model()), RuntimeFamily::php,
                                         [&opened](const RuntimeInstallation &chosen) { opened = chosen; });
    section.show();
    ASSERT_TRUE(section.isVisible());
    EXPECT_EQ(section.findChild<QLabel *>(u"otherInstallationCount"_s)->text(),
              QString::number(found.size()));
    auto *rows = section.findChild<QWidget *>(u"otherInstallationRows"_s);
    EXPECT_FALSE(rows->isVisible()) << "collapsed at first";
    QTest::mouseClick(section.findChild<QToolButton *>(u"otherInstallations"_s), Qt::LeftButton);
    EXPECT_TRUE(rows->isVisible());
    auto *row = section.findChild<QWidget *>(u"external-"_s + found.front().executablePath);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->findChild<QLabel *>(u"externalVersion"_s)->text(), found.front().version);
    if (home->runtimes().releases(RuntimeFamily::php).empty()) {
        // No catalogue loaded and no KIV PHP installed: nothing to switch to.
        EXPECT_TRUE(row->findChild<QLabel *>(u"noCompatibleVersion"_s)->isVisible());
        EXPECT_FALSE(row->findChild<QPushButton *>(u"switchToKIV"_s)->isVisible());
    }
    auto *settings = row->findChild<QAction *>(u"externalSettings"_s);
    ASSERT_NE(settings, nullptr);
    settings->trigger();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->executablePath, found.front().executablePath);

    // Inside a page, as it is shown: the section hides itself.
    QWidget page;
    auto *none = new RuntimeExternalInstallations(
        runtimesContextOf(home.model()), RuntimeFamily::bun, [](const RuntimeInstallation &) {}, &page);
    page.show();
    EXPECT_FALSE(none->isVisible()) << "a family without other installations shows nothing";
}

QStringList visibleExtensionNames(const QWidget &tab)
{
    QStringList names;
    for (const QLabel *name : tab.findChildren<QLabel *>(u"extensionName"_s)) {
        if (name->isVisible()) {
            names << name->text();
        }
    }
    return names;
}

TEST(PHPExtensionsTab, TheFilterNarrowsTheListAndAnExternalRuntimeCannotInstallMissingOnes)
{
    test::ModelInHome home;
    home.load();
    const std::vector<RuntimeInstallation> found =
        RuntimeSources::externalInstallations(home->runtimes().installations(), RuntimeFamily::php);
    if (found.empty()) {
        GTEST_SKIP() << "no PHP outside the data root on this machine";
    }
    PHPSettingsSheet sheet(runtimesContextOf(home.model()), found.front());
    sheet.show();
    auto *tab = sheet.findChild<PHPExtensionsTab *>(u"extensionsTab"_s);
    ASSERT_NE(tab, nullptr);
    sheet.findChild<QTabBar *>(u"configurationTabs"_s)->setCurrentIndex(1);
    ASSERT_TRUE(
        test::waitUntil([&] { return !sheet.isBusy() && visibleExtensionNames(*tab).size() > 1; }, 60s))
        << sheet.message().value_or(u""_s).toStdString();
    const QStringList all = visibleExtensionNames(*tab);
    // The longest name, so that the filter leaves out at least one other.
    const QString first = *std::max_element(
        all.begin(), all.end(), [](const QString &a, const QString &b) { return a.size() < b.size(); });

    auto *filter = tab->findChild<QLineEdit *>(u"extensionFilter"_s);
    QTest::keyClicks(filter, first.toUpper());
    QStringList narrowed;
    EXPECT_TRUE(test::waitUntil([&] {
        narrowed = visibleExtensionNames(*tab);
        return narrowed.contains(first);
    })) << "matched without regard to case";
    EXPECT_LT(narrowed.size(), all.size());
    for (const QString &name : narrowed) {
        EXPECT_TRUE(name.contains(first, Qt::CaseInsensitive)) << name.toStdString();
    }
    filter->clear();
    QTest::keyClicks(filter, u"no-such-extension"_s);
    EXPECT_TRUE(visibleExtensionNames(*tab).isEmpty());
    filter->clear();
    EXPECT_TRUE(test::waitUntil([&] { return visibleExtensionNames(*tab) == all; }));

    for (const QPushButton *install : tab->findChildren<QPushButton *>(u"installMissing"_s)) {
        EXPECT_FALSE(install->isEnabled()) << "only a KIV runtime gets prebuilt extensions";
    }
}

TEST(PHPPreviewDetails, NamesTheVersionAndEveryUnavailableExtensionInTwoColumns)
{
    PHPPreviewDetails details(u"8.6.0RC1"_s, PHPPreviewDetails::Heading::included);
    details.show();
    EXPECT_EQ(details.findChild<QLabel *>(u"previewTitle"_s)->text(), u"PHP 8.6.0RC1 Preview"_s);
    const QStringList expected = PHPPreviewDisclosure::unavailableNames(u"8.6.0RC1"_s);
    ASSERT_FALSE(expected.isEmpty());
    auto *grid = details.findChild<QWidget *>(u"unavailableExtensions"_s);
    QStringList shown;
    for (const QLabel *name : grid->findChildren<QLabel *>()) {
        shown << name->text();
        EXPECT_TRUE(name->isVisible());
    }
    EXPECT_EQ(shown, expected);
    if (expected.size() > 1) {
        const QList<QLabel *> names = grid->findChildren<QLabel *>();
        EXPECT_EQ(names.at(0)->y(), names.at(1)->y()) << "side by side";
        EXPECT_LT(names.at(0)->x(), names.at(1)->x());
    }
}

TEST(InstalledLabel, MarksAnInstalledReleaseInPlaceOfItsDownloadButton)
{
    test::ModelInHome home;
    home.load();
    RuntimeRelease installed{RuntimeFamily::php, u"8.4.7"_s, {}, u"8.4.7"_s};
    installed.isInstalled = true;
    RuntimeDownloadControl control(runtimesContextOf(home.model()), installed, std::nullopt);
    control.show();
    auto *label = control.findChild<InstalledLabel *>();
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(label->text(), u"Installed"_s);
    EXPECT_EQ(label->accessibleName(), u"Installed"_s);
}

/// Takes the file addresses the desktop is asked to open.
class OpenedFiles : public QObject
{
    Q_OBJECT
public:
    OpenedFiles() { QDesktopServices::setUrlHandler(u"file"_s, this, "open"); }
    ~OpenedFiles() override { QDesktopServices::unsetUrlHandler(u"file"_s); }
    QList<QUrl> urls;

public Q_SLOTS:
    void open(const QUrl &url) { urls.append(url); }
};

TEST(RuntimeActions, OpensTheFileOrTheFolderThatHoldsItAndRunsLaunchedWorkToItsEnd)
{
    test::ModelInHome home;
    {
        OpenedFiles opened;
        RuntimeActions::revealInFileManager(&home.model().viewState(), u"/opt/php/8.2/bin/php"_s);
        RuntimeActions::openWithDefaultApplication(&home.model().viewState(), u"/opt/php/8.2/etc/php.ini"_s);
        EXPECT_EQ(opened.urls, (QList<QUrl>{QUrl::fromLocalFile(u"/opt/php/8.2/bin"_s),
                                            QUrl::fromLocalFile(u"/opt/php/8.2/etc/php.ini"_s)}));
        EXPECT_EQ(home->error(), std::nullopt);
    }

    bool finished = false;
    home->runner().launch(&home.model(), [](bool &done) -> QCoro::Task<> {
        done = true;
        co_return;
    }(finished));
    EXPECT_TRUE(test::waitUntil([&] { return finished; }));
}

} // namespace
} // namespace kiv

#include "RuntimeSheetsTest.moc"
