// The wizard's choice between importing the chosen servers and keeping them where they are, on
// its own: the radio buttons, the explanation they show and the note for several servers.
#include "app/views/databases/ExternalDatabaseManagementStep.h"

#include <QLabel>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

/// Clicks the radio button's indicator, whatever width the column gives the button.
void choose(QRadioButton *choice)
{
    QTest::mouseClick(choice, Qt::LeftButton, {}, QPoint(4, choice->height() / 2));
}

QString explanationOf(const ExternalDatabaseManagementStep &step)
{
    return step.findChild<QLabel *>(u"managementExplanation"_s)->text();
}

TEST(ExternalDatabaseManagementStep, ImportIsChosenFirstAndTheRadioButtonsSwitchTheChoiceAndItsExplanation)
{
    ExternalDatabaseManagementStep step;
    QObject::connect(&step, &ExternalDatabaseManagementStep::changed, &step, [&step] { step.render(1); });
    step.render(1);
    step.show();
    auto *import = step.findChild<QRadioButton *>(u"manageInKIV"_s);
    auto *keep = step.findChild<QRadioButton *>(u"keepCurrentServer"_s);
    EXPECT_TRUE(step.managesInKIV());
    EXPECT_TRUE(import->isChecked());
    EXPECT_FALSE(keep->isChecked());
    EXPECT_TRUE(explanationOf(step).startsWith(u"Stop the selected servers"_s));

    QSignalSpy changed(&step, &ExternalDatabaseManagementStep::changed);
    choose(keep);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(step.managesInKIV());
    EXPECT_FALSE(import->isChecked());
    EXPECT_EQ(
        explanationOf(step),
        u"These are connections to your existing servers. They need to be running when you use them."_s);
    choose(keep);
    EXPECT_EQ(changed.count(), 1) << "choosing the chosen option changes nothing";

    choose(import);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_TRUE(step.managesInKIV());
    EXPECT_TRUE(explanationOf(step).startsWith(u"Stop the selected servers"_s));
}

TEST(ExternalDatabaseManagementStep, TheNoteThatTheChoiceAppliesToAllShowsOnlyForSeveralServers)
{
    const std::pair<std::size_t, bool> cases[] = {{0, false}, {1, false}, {2, true}, {7, true}};
    ExternalDatabaseManagementStep step;
    step.show();
    auto *note = step.findChild<QLabel *>(u"appliesToAll"_s);
    for (const auto &[servers, shown] : cases) {
        SCOPED_TRACE(servers);
        step.render(servers);
        EXPECT_EQ(note->isVisibleTo(&step), shown);
        if (shown) {
            EXPECT_EQ(note->text(), u"Applies to all %1 selected servers."_s.arg(servers));
        }
    }
    // The note follows the choice either way.
    step.findChild<QRadioButton *>(u"keepCurrentServer"_s)->click();
    step.render(3);
    EXPECT_TRUE(note->isVisibleTo(&step));
}

} // namespace
} // namespace kiv
