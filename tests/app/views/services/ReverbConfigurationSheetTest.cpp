// The WebSocket server sheet opened from its panel: each refused field says why and adds
// nothing, and Cancel pressed while the server installs stops it and says so, with nothing added.
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "CreatorsTestSupport.h"
#include "ModelInHome.h"
#include "app/shell/AreaContexts.h"
#include "app/support/ErrorLine.h"
#include "app/support/MessageBoxes.h"
#include "app/views/services/ReverbConfigurationSheet.h"
#include "app/views/services/ReverbView.h"
#include "core/creators/ReverbManager.h"
#include "core/runtimes/RuntimeManager.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

class ReverbConfigurationSheetFromPanel : public testing::Test
{
protected:
    ReverbConfigurationSheetFromPanel()
    {
        MessageBoxScript::script();
        test::useLocalComposerRepository(home.root());
        home.load();
        panel.show();
        QTest::mouseClick(panel.findChild<QPushButton *>(u"newReverbServer"_s), Qt::LeftButton);
        EXPECT_TRUE(test::waitUntil(
            [&] { return (sheet = panel.findChild<ReverbConfigurationSheet *>()) != nullptr; }));
    }
    QLineEdit *field(const QString &name) const { return sheet->findChild<QLineEdit *>(name); }
    QString refusal() const { return sheet->findChild<ErrorLine *>(u"reverbError"_s)->message(); }
    void save() const { QTest::mouseClick(sheet->findChild<QPushButton *>(u"saveReverb"_s), Qt::LeftButton); }

    test::ModelInHome home;
    ReverbView panel{servicesContextOf(home.model())};
    ReverbConfigurationSheet *sheet = nullptr;
};

TEST_F(ReverbConfigurationSheetFromPanel, RefusesEachBadFieldWithItsSentence)
{
    ASSERT_NE(sheet, nullptr);
    const QString origins =
        u"Enter allowed hostnames separated by commas, such as localhost, 127.0.0.1, or app.test. "
        u"A leading *. permits subdomains."_s;
    const struct
    {
        QString name;
        QString port;
        QString origins;
        QString refusal;
    } cases[] = {
        {u"Chat"_s, u"port"_s, u"localhost"_s, u"Enter a numeric port."_s},
        {u"   "_s, u"19080"_s, u"localhost"_s, u"Give this Reverb server a name of up to 80 characters."_s},
        {u"x"_s.repeated(81), u"19080"_s, u"localhost"_s,
         u"Give this Reverb server a name of up to 80 characters."_s},
        {u"Chat"_s, u"1023"_s, u"localhost"_s, u"Use a Reverb port between 1024 and 65535."_s},
        {u"Chat"_s, u"65536"_s, u"localhost"_s, u"Use a Reverb port between 1024 and 65535."_s},
        {u"Chat"_s, u"19080"_s, u""_s, origins},
        {u"Chat"_s, u"19080"_s, u"https://app.test/"_s, origins},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((c.name.left(8) + u" "_s + c.port + u" "_s + c.origins).toStdString());
        field(u"reverbName"_s)->setText(c.name);
        field(u"reverbPort"_s)->setText(c.port);
        field(u"reverbOrigins"_s)->setText(c.origins);
        save();
        EXPECT_EQ(refusal(), c.refusal);
        EXPECT_TRUE(sheet->isVisible()) << "the sheet stays with what was typed";
        EXPECT_EQ(field(u"reverbPort"_s)->text(), c.port);
        EXPECT_TRUE(home->reverb().instances().empty());
    }
}

TEST_F(ReverbConfigurationSheetFromPanel, CancelWhileInstallingStopsItAndAddsNothing)
{
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(home->runtimes().composerPath().has_value()) << "Debian's Composer is found";
    field(u"reverbPort"_s)->setText(QString::number(test::freeLoopbackPort()));
    save();
    auto *cancel = sheet->findChild<QPushButton *>(u"cancelReverb"_s);
    QTest::mouseClick(cancel, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil(
        [&] { return refusal() == u"Installation cancelled. No new server was added."_s; }, 120s))
        << refusal().toStdString();
    EXPECT_TRUE(sheet->isVisible()) << "the first Cancel stops the install, not the sheet";
    EXPECT_TRUE(home->reverb().instances().empty());
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_TRUE(test::waitUntil([&] { return !sheet->isVisible(); }));
    EXPECT_TRUE(home->reverb().instances().empty());
}

} // namespace
} // namespace kiv
