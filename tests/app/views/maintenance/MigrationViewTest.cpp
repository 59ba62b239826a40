// The site import sheet over a real main window with another tool's sites in the home: the Add
// button counts what is checked and refuses nothing, only the checked sites are linked, and their
// aliases only when asked for; the database sheet opens over it.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "ValetConfigurationFixture.h"
#include "app/model/AppDatabaseDiscovery.h"
#include "app/shell/MainWindow.h"
#include "app/views/databases/ExternalDatabaseConnectView.h"
#include "app/views/maintenance/MigrationView.h"
#include "core/sites/SiteManager.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

MigrationView *shownMigrationSheet()
{
    for (QWidget *window : QApplication::topLevelWidgets()) {
        for (MigrationView *sheet : window->findChildren<MigrationView *>()) {
            if (sheet->isVisible()) {
                return sheet;
            }
        }
    }
    return nullptr;
}

QCheckBox *toggleOf(MigrationView *sheet, const QString &name)
{
    for (QWidget *row : sheet->findChildren<QWidget *>(u"migrationCandidate"_s)) {
        if (row->findChild<QLabel *>(u"migrationCandidateName"_s)->text() == name) {
            return row->findChild<QCheckBox *>(u"migrationCandidateToggle"_s);
        }
    }
    return nullptr;
}

TEST(MigrationView, LinksOnlyTheCheckedSitesAndTheirAliasesOnlyWhenAsked)
{
    test::ModelInHome home;
    home.load();
    home->databaseDiscovery().finishDatabaseOffer();
    const test::ValetConfigurationFixture valet = test::ValetConfigurationFixture::write(QDir::homePath());
    MainWindow window(&home.model());
    window.show();
    window.findChild<QAction *>(u"importSites"_s)->trigger();
    ASSERT_TRUE(test::waitUntil([] { return shownMigrationSheet() != nullptr; }));
    MigrationView *sheet = shownMigrationSheet();
    auto *add = sheet->findChild<QPushButton *>(u"migrationAdd"_s);
    QCheckBox *blog = toggleOf(sheet, u"blog"_s);
    QCheckBox *shop = toggleOf(sheet, u"shop"_s);
    QCheckBox *admin = toggleOf(sheet, u"admin"_s);
    ASSERT_TRUE(add && blog && shop && admin);
    ASSERT_TRUE(blog->isChecked() && shop->isChecked() && admin->isChecked()) << "none is a KIV site yet";
    EXPECT_EQ(add->text(), u"Add 3 Sites"_s);

    const struct
    {
        QCheckBox *toggle;
        QString label;
        bool enabled;
    } clicks[] = {
        {admin, u"Add 2 Sites"_s, true},
        {shop, u"Add 1 Sites"_s, true},
        {blog, u"Add 0 Sites"_s, false},
        {blog, u"Add 1 Sites"_s, true},
    };
    for (const auto &click : clicks) {
        SCOPED_TRACE(click.label.toStdString());
        click.toggle->click();
        EXPECT_EQ(add->text(), click.label);
        EXPECT_EQ(add->isEnabled(), click.enabled);
    }

    // The database sheet opens over the import sheet and leaves it as it was.
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"migrationDatabases"_s), Qt::LeftButton);
    ExternalDatabaseConnectView *databases = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        databases = sheet->findChild<ExternalDatabaseConnectView *>();
        return databases && databases->isVisible();
    }));
    databases->reject();
    ASSERT_TRUE(
        test::waitUntil([&] { return sheet->findChild<ExternalDatabaseConnectView *>() == nullptr; }));
    EXPECT_EQ(add->text(), u"Add 1 Sites"_s);

    auto *aliases = sheet->findChild<QCheckBox *>(u"migrationAliases"_s);
    ASSERT_TRUE(aliases->isChecked());
    aliases->click();
    QTest::mouseClick(add, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([] { return shownMigrationSheet() == nullptr; }));
    ASSERT_EQ(home->sites().sites().size(), 1u) << "only the checked site";
    const Site linked = home->sites().sites().front();
    EXPECT_EQ(linked.path, valet.blog);
    EXPECT_EQ(linked.phpVersion, u"8.3"_s);
    EXPECT_TRUE(linked.aliases.isEmpty()) << "aliases were left out";
    EXPECT_EQ(home->activity().front().text, u"Linked 1 existing sites"_s);
}

} // namespace
} // namespace kiv
