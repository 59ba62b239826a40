#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/projects/ProjectApplicationMetadata.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

class ProjectApplicationMetadataTest : public ::testing::Test
{
protected:
    QString project() const { return m_folder.filePath(u"project"_s); }
    void write(const QString &relative, const QByteArray &content) const
    {
        test::writeFile(project() + u'/' + relative, content);
    }
    std::map<QString, QString> facts() const { return ProjectApplicationMetadata::read(project()); }

    QTemporaryDir m_folder;
};

TEST_F(ProjectApplicationMetadataTest, CollectsPackageFrameworksAndWordPress)
{
    write(u"composer.json"_s, R"({"name": "acme/blog"})");
    write(u"composer.lock"_s, R"({"packages": [
        {"name": "laravel/framework", "version": "v11.0.0"},
        {"name": "illuminate/support", "version": "v10.0.0"},
        {"name": "illuminate/support", "version": "v11.2.0"},
        {"name": "other/thing", "version": "1.0.0"}]})");
    write(u"package.json"_s, R"({"name": "blog-frontend"})");
    write(u"node_modules/vite/package.json"_s, R"({"version": "5.4.0"})");
    write(u"node_modules/react/package.json"_s, R"({"version": 18})");
    write(u"wp-includes/version.php"_s, "<?php\n$wp_version = '6.7.1';\n");
    const std::map<QString, QString> expected = {{u"Package"_s, u"acme/blog"_s},
                                                 {u"Laravel"_s, u"v11.0.0"_s},
                                                 {u"Illuminate"_s, u"v11.2.0"_s},
                                                 {u"vite"_s, u"5.4.0"_s},
                                                 {u"WordPress"_s, u"6.7.1"_s}};
    EXPECT_EQ(facts(), expected);
}

TEST_F(ProjectApplicationMetadataTest, SkipsSourcesThatAreTooLongMalformedOrOutsideTheFolder)
{
    write(u"composer.json"_s, "{\"name\": \"" + QByteArray(201, 'a') + "\"}");
    write(u"composer.lock"_s, R"({"packages": [{"name": "laravel/framework", "version": "v11.0.0"}, 1]})");
    write(u"package.json"_s, R"({"name": "front"})");
    test::writeFile(m_folder.filePath(u"outside/vite/package.json"_s), R"({"version": "5.4.0"})");
    ASSERT_TRUE(QDir().mkpath(project() + u"/node_modules"_s));
    ASSERT_EQ(symlink(QFile::encodeName(m_folder.filePath(u"outside/vite"_s)).constData(),
                      QFile::encodeName(project() + u"/node_modules/vite"_s).constData()),
              0);
    const std::map<QString, QString> expected = {{u"Package"_s, u"front"_s}};
    EXPECT_EQ(facts(), expected);
}

TEST_F(ProjectApplicationMetadataTest, ReportsNoJavaScriptFrameworkWithoutPackageJson)
{
    write(u"node_modules/vue/package.json"_s, R"({"version": "3.5.0"})");
    write(u"composer.json"_s, "not json");
    EXPECT_TRUE(facts().empty());
}

} // namespace
} // namespace kiv
