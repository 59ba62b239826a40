// The global PHP defaults sheet over a file that already holds values: it shows them, offers
// Save only while a field differs from the file, and Cancel leaves the file as it was.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/model/AppRuntimeChanges.h"
#include "app/shell/AreaContexts.h"
#include "app/views/runtimes/PHPGlobalDefaultsSheet.h"
#include "core/php/PHPGlobalDefaults.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(PHPGlobalDefaultsSheet, ShowsTheFilesValuesOffersSaveOnlyForAChangeAndCancelWritesNothing)
{
    test::ModelInHome home;
    home.load();
    const QString file = PHPGlobalDefaults::path(DataRoot(home.root()));
    const QByteArray stored = "memory_limit = 256M\nupload_max_filesize = 32M\npost_max_size = 32M\n"
                              "max_execution_time = 120\n";
    test::writeFile(file, stored);
    QWidget page;
    page.show();
    auto *sheet = new PHPGlobalDefaultsSheet(runtimesContextOf(home.model()), &page);
    QSignalSpy finished(sheet, &QDialog::finished);
    sheet->open();
    ASSERT_TRUE(test::waitUntil([&] { return sheet->isVisible(); }));
    EXPECT_EQ(sheet->findChild<QLabel *>(u"defaultsSubtitle"_s)->text(),
              u"Apply to every PHP version. A version’s Custom settings take precedence."_s);
    const std::pair<const char *, QString> shown[] = {{"memory_limit", u"256M"_s},
                                                      {"upload_max_filesize", u"32M"_s},
                                                      {"post_max_size", u"32M"_s},
                                                      {"max_execution_time", u"120"_s}};
    for (const auto &[key, value] : shown) {
        EXPECT_EQ(sheet->findChild<QLineEdit *>(QString::fromLatin1(key))->text(), value) << key;
    }
    auto *save = sheet->findChild<QPushButton *>(u"saveDefaults"_s);
    EXPECT_FALSE(save->isEnabled()) << "nothing to change";

    auto *memory = sheet->findChild<QLineEdit *>(u"memory_limit"_s);
    for (const auto &[typed, changed] : {std::pair{u"1G"_s, true}, std::pair{u"256M"_s, false}}) {
        SCOPED_TRACE(typed.toStdString());
        memory->selectAll();
        QTest::keyClicks(memory, typed);
        EXPECT_EQ(save->isEnabled(), changed);
    }
    memory->selectAll();
    QTest::keyClicks(memory, u"1G"_s);
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"cancelDefaults"_s), Qt::LeftButton);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.front().at(0).toInt(), QDialog::Rejected);
    EXPECT_EQ(test::readFile(file), stored) << "Cancel writes nothing";
    for (const ActivityItem &line : home->activity()) {
        EXPECT_NE(line.text, u"Updated global PHP defaults"_s);
    }
}

} // namespace
} // namespace kiv
