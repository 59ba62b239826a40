// The profile explorer's two tables over a small capture of a project on disk: the function table
// as the index orders and filters it, in the unit of the chosen metric, and one function's line
// costs beside the project's source, a line of an included file and a line the file lacks.
#include <QFile>
#include <QFont>
#include <QLocale>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/views/profiles/ProfileFunctionModel.h"
#include "app/views/profiles/ProfileSourceLineModel.h"
#include "core/profiling/InspectorProfileIndex.h"
#include "core/profiling/InspectorProfiler.h"
#include "core/profiling/InspectorSourcePreview.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QByteArray modelsIndexSource = "<?php\n"
                                     "function crunch($n) {\n"
                                     "    $s = 0; for ($i = 0; $i < $n; $i++) { $s += sqrt($i); }\n"
                                     "    return helper($s);\n"
                                     "}\n";

// Relative paths are the project's own files; helper.php is included but not on disk.
const QString modelsCapture = u"version: 1\n"
                              "creator: xdebug 3.2.0 (PHP 8.2.7)\n"
                              "cmd: /srv/shop/index.php\n"
                              "positions: line\n"
                              "events: Time_(10ns) Memory_(bytes)\n"
                              "\n"
                              "fl=(1) index.php\n"
                              "fn=(1) crunch\n"
                              "3 412000 100\n"
                              "4 587000 0\n"
                              "cfl=(2) big.php\n"
                              "cfn=(2) generated\n"
                              "calls=2 1\n"
                              "4 70000 0\n"
                              "fi=(3) helper.php\n"
                              "2 49000 0\n"
                              "fe=(1)\n"
                              "40 1000 0\n"
                              "fl=(2)\n"
                              "fn=(2)\n"
                              "1 104000 5000\n"
                              "fl=(1)\n"
                              "fn=(4) {main}\n"
                              "9 5200 0\n"_s;

QStringList column(const QAbstractItemModel &model, int column)
{
    QStringList texts;
    for (int row = 0; row < model.rowCount(); ++row) {
        texts << model.index(row, column).data().toString();
    }
    return texts;
}

TEST(ProfileFunctionModel, ListsTheIndexOrderInTheChosenMetricsUnit)
{
    const InspectorProfile profile = InspectorProfiler::parse(modelsCapture);
    const InspectorProfileIndex index(profile);
    ProfileFunctionModel model;
    model.setRows(&profile, 0, index.sortedFunctions(0, u"Total"_s, {}));

    ASSERT_EQ(model.columnCount(), 4);
    EXPECT_EQ(model.headerData(ProfileFunctionModel::total, Qt::Horizontal, Qt::DisplayRole), u"Total"_s);
    EXPECT_EQ(column(model, ProfileFunctionModel::function),
              (QStringList{u"crunch"_s, u"generated"_s, u"{main}"_s}));
    const InspectorProfileFunction &crunch =
        index.functionsByID().at(InspectorProfileFunction::identifier(u"index.php"_s, u"crunch"_s));
    const QModelIndex first = model.index(0, ProfileFunctionModel::total);
    EXPECT_EQ(first.data().toString(), profile.formatted(crunch.totalCosts[0], 0));
    EXPECT_EQ(model.index(0, ProfileFunctionModel::self).data().toString(),
              profile.formatted(crunch.selfCosts[0], 0));
    EXPECT_NE(first.data().toString(), model.index(0, ProfileFunctionModel::self).data().toString())
        << "the call into generated counts in the total only";
    EXPECT_EQ(model.index(0, ProfileFunctionModel::function).data(Qt::ToolTipRole), u"index.php"_s);
    EXPECT_EQ(model.index(0, ProfileFunctionModel::calls).data(ProfileFunctionModel::idRole), crunch.id());

    // The memory metric and a search, as the page's pickers and field ask the index again.
    model.setRows(&profile, 1, index.sortedFunctions(1, u"Self"_s, u"GEN"_s));
    ASSERT_EQ(column(model, ProfileFunctionModel::function), QStringList{u"generated"_s});
    EXPECT_EQ(model.index(0, ProfileFunctionModel::self).data().toString(), profile.formatted(5000, 1));
    EXPECT_EQ(model.index(0, ProfileFunctionModel::calls).data().toString(), QLocale().toString(2.0, 'f', 0));

    model.setRows(&profile, 0, {});
    EXPECT_EQ(model.rowCount(), 0);
}

TEST(ProfileSourceLineModel, ShowsEachLineBesideItsSourceAndOpensOnlyFilesOnDisk)
{
    QTemporaryDir project;
    ASSERT_TRUE(project.isValid());
    QFile file(project.filePath(u"index.php"_s));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(modelsIndexSource), modelsIndexSource.size());
    file.close();

    const InspectorProfile profile = InspectorProfiler::parse(modelsCapture);
    const InspectorProfileIndex index(profile);
    const QString crunch = InspectorProfileFunction::identifier(u"index.php"_s, u"crunch"_s);
    ProfileSourceLineModel model;
    model.setRows(&profile, 0, u"index.php"_s, index.lines(crunch),
                  InspectorSourcePreview::read(project.filePath(u"index.php"_s)).lines, project.path());

    EXPECT_EQ(column(model, ProfileSourceLineModel::line), (QStringList{u"2"_s, u"3"_s, u"4"_s, u"40"_s}));
    EXPECT_EQ(column(model, ProfileSourceLineModel::source),
              (QStringList{u"Source in helper.php"_s,
                           u"    $s = 0; for ($i = 0; $i < $n; $i++) { $s += sqrt($i); }"_s,
                           u"    return helper($s);"_s, u"—"_s}));
    EXPECT_EQ(model.index(2, ProfileSourceLineModel::total).data().toString(), profile.formatted(657000, 0))
        << "line 4's total holds its call";
    EXPECT_EQ(model.index(2, ProfileSourceLineModel::self).data().toString(), profile.formatted(587000, 0));

    // The included file is not on disk, so its line is no link; the project's own lines open.
    EXPECT_FALSE(model.location(0));
    ASSERT_TRUE(model.location(1));
    EXPECT_EQ(model.location(1)->line, 3);
    EXPECT_EQ(model.index(1, ProfileSourceLineModel::line).data(Qt::ToolTipRole),
              u"Open source at line 3 in your editor"_s);
    EXPECT_FALSE(model.index(0, ProfileSourceLineModel::line).data(Qt::ToolTipRole).isValid());
    EXPECT_TRUE(model.index(1, ProfileSourceLineModel::line).data(Qt::FontRole).value<QFont>().underline());
    EXPECT_FALSE(model.index(0, ProfileSourceLineModel::line).data(Qt::FontRole).value<QFont>().underline());
    EXPECT_FALSE(model.location(99));
}

} // namespace
} // namespace kiv
