// The project side of a new site: the project name's pattern, and a static project made in the
// projects folder while a taken folder is refused before anything is written.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "core/creators/SiteCreator.h"
#include "core/foundation/KIVError.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(SiteCreator, AcceptsOnlyLowerCaseProjectNamesOfUpTo63Characters)
{
    const std::pair<QString, bool> cases[] = {
        {u"blog"_s, true},           {u"my-shop-2"_s, true},       {u"9lives"_s, true},
        {u"a"_s.repeated(63), true}, {u"a"_s.repeated(64), false}, {u""_s, false},
        {u"-blog"_s, false},         {u"Blog"_s, false},           {u"my_shop"_s, false},
        {u"my shop"_s, false},       {u"../outside"_s, false},     {u"blog/admin"_s, false},
        {u"café"_s, false},          {u"blog\n"_s, false},
    };
    for (const auto &[name, valid] : cases) {
        EXPECT_EQ(SiteCreator::isValidProjectName(name), valid) << name.toStdString();
    }
}

TEST(SiteCreator, MakesAStaticPageAndRefusesATakenFolder)
{
    QTemporaryDir projects;
    SiteCreator creator({.projects = projects.path()});
    SiteCreationRequest request;
    request.name = u"blog"_s;
    request.kind = SiteCreationKind::staticPage;
    const SiteCreator::Project made = test::awaitWithin(creator.makeProject(request, {}));
    EXPECT_EQ(made.folder, QDir(projects.path()).filePath(u"blog"_s));
    EXPECT_EQ(test::readFile(made.folder + u"/index.html"_s), SiteCreator::staticPage(u"blog"_s));
    EXPECT_TRUE(SiteCreator::staticPage(u"blog"_s).contains("<h1>blog</h1>"));
    EXPECT_FALSE(made.wordPress || made.phpMyAdmin);

    test::writeFile(made.folder + u"/index.html"_s, "kept");
    try {
        test::awaitWithin(creator.makeProject(request, {}));
        ADD_FAILURE() << "a second blog was made";
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(), u"A folder with that name already exists."_s);
    }
    EXPECT_EQ(test::readFile(made.folder + u"/index.html"_s), "kept");
}

} // namespace
} // namespace kiv
