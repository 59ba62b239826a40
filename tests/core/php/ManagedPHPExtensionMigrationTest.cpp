#include "core/php/ManagedPHPExtensionMigration.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/php/PHPConfiguration.h"
#include "core/php/PHPExtensionManager.h"
#include "fixtures/ScriptedPHP.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using test::awaitOutcome;
using test::outcome;

QCoro::Task<ManagedPHPExtensionSupport::PreparedPHPExtensions> preparedKit(std::map<QString, QString> modules)
{
    co_return ManagedPHPExtensionSupport::PreparedPHPExtensions{.modules = std::move(modules)};
}

/// Two managed releases of one line whose PHP is scripted: it loads whatever "modules.json" lists.
class ExtensionCarryOver : public testing::Test
{
protected:
    ExtensionCarryOver()
    {
        const QByteArray loaded = R"({"Core":"8.3","intl":"8.3.14","sodium":"8.3.14"})";
        for (const QString version : {"8.3.12", "8.3.14"}) {
            const test::ScriptedPHP php(binFolder(version), version);
            php.setModules(loaded);
            test::writeFile(binFolder(version) + QStringLiteral("/php-fpm"), "fpm", 0755);
        }
        for (const QString name : {"intl", "sodium"}) {
            test::writeFile(m_kit.filePath(name + QStringLiteral(".so")),
                            name.toUtf8() + " from the new kit");
        }
        // The old profile holds both as imported modules, intl enabled.
        const PHPConfigurationProfile old =
            test::awaitWithin(PHPConfiguration::prepare(m_old.executablePath, m_root, {}));
        std::vector<PHPManagedExtension> records;
        for (const QString name : {"intl", "sodium"}) {
            const QString module = old.directory + QStringLiteral("/modules/") +
                                   QString(64, name == u"intl" ? u'a' : u'b') + u'/' + name +
                                   QStringLiteral(".so");
            test::writeFile(module, name.toUtf8());
            records.push_back({.id = QStringLiteral("999-") + name,
                               .name = name,
                               .path = module,
                               .enabled = name == u"intl"});
        }
        PHPExtensionManager::save(records, {}, old);
    }

    QString binFolder(const QString &version) const
    {
        return m_data.filePath(QStringLiteral("runtimes/php/") + version + QStringLiteral("/bin"));
    }
    RuntimeInstallation runtime(const QString &version) const
    {
        return RuntimeInstallation::make(RuntimeFamily::php, version,
                                         binFolder(version) + QStringLiteral("/php"), QStringLiteral("KIV"));
    }
    ManagedPHPExtensionMigration::Preparation kitWith(const QStringList &names) const
    {
        std::map<QString, QString> modules;
        for (const QString &name : names) {
            modules.emplace(name, m_kit.filePath(name + QStringLiteral(".so")));
        }
        return [modules] { return preparedKit(modules); };
    }

    test::TemporaryDataRoot m_data;
    DataRoot m_root{m_data.path()};
    QTemporaryDir m_kit;
    RuntimeInstallation m_old = runtime(QStringLiteral("8.3.12"));
    RuntimeInstallation m_new = runtime(QStringLiteral("8.3.14"));
};

TEST_F(ExtensionCarryOver, ImportsTheOldProfilesKitExtensionsFromTheNewKit)
{
    EXPECT_EQ(ManagedPHPExtensionMigration::plan(m_old, m_new, m_root),
              (std::vector<ManagedPHPExtensionMigration::Selection>{{QStringLiteral("intl"), true},
                                                                    {QStringLiteral("sodium"), false}}));
    QStringList reports;
    test::awaitWithin(ManagedPHPExtensionMigration::migrate(
        m_old, m_new, m_root, {}, [&reports](const QString &text) { reports << text; },
        kitWith({QStringLiteral("intl"), QStringLiteral("sodium")}), {}));
    EXPECT_EQ(reports, (QStringList{QStringLiteral("Preparing extensions for PHP 8.3.14…"),
                                    QStringLiteral("Restoring intl for PHP 8.3.14…"),
                                    QStringLiteral("Restoring sodium for PHP 8.3.14…")}));
    const PHPConfigurationProfile profile =
        test::awaitWithin(PHPConfiguration::prepare(m_new.executablePath, m_root, {}));
    std::map<QString, bool> carried;
    for (const PHPManagedExtension &record : PHPExtensionManager::records(profile)) {
        carried[record.name] = record.enabled;
        EXPECT_TRUE(PHPExtensionManager::owns(record.path, profile));
    }
    EXPECT_EQ(carried,
              (std::map<QString, bool>{{QStringLiteral("intl"), true}, {QStringLiteral("sodium"), false}}));
}

TEST_F(ExtensionCarryOver, PutsTheNewProfileBackWhenTheKitLacksAModule)
{
    const PHPConfigurationProfile profile =
        test::awaitWithin(PHPConfiguration::prepare(m_new.executablePath, m_root, {}));
    const QByteArray recordsBefore = [&] {
        QFile file(profile.directory + QStringLiteral("/extensions.json"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    EXPECT_EQ(awaitOutcome(ManagedPHPExtensionMigration::migrate(m_old, m_new, m_root, {}, {},
                                                                 kitWith({QStringLiteral("intl")}), {})),
              QStringLiteral("The PHP extension bundle is missing sodium."));
    QFile records(profile.directory + QStringLiteral("/extensions.json"));
    ASSERT_TRUE(records.open(QIODevice::ReadOnly));
    EXPECT_EQ(records.readAll(), recordsBefore);
    EXPECT_TRUE(QDir(profile.extensionsDirectory()).isEmpty());

    // Two valid records of one name conflict before anything is changed.
    const PHPConfigurationProfile old =
        test::awaitWithin(PHPConfiguration::prepare(m_old.executablePath, m_root, {}));
    std::vector<PHPManagedExtension> doubled = PHPExtensionManager::records(old);
    doubled.push_back(doubled.back());
    doubled.back().id = QStringLiteral("999-sodium-again");
    PHPExtensionManager::save(doubled, {}, old);
    EXPECT_EQ(outcome([&] { (void)ManagedPHPExtensionMigration::plan(m_old, m_new, m_root); }),
              QStringLiteral(
                  "PHP has conflicting sodium extension records. Review that runtime before updating it."));
}

TEST(ManagedPHPExtensionMigration, CarriesForwardOnlyToANewerReleaseOfTheSameLine)
{
    test::TemporaryDataRoot data;
    const QString refused = QStringLiteral(
        "PHP extensions can only be carried forward to a newer release in the same release line.");
    struct Case
    {
        const char *from;
        const char *to;
        bool allowed;
    };
    const Case cases[] = {
        {"8.3.12", "8.3.14", true},  {"8.4.0RC1", "8.4.0", true}, {"8.3.14", "8.4.1", false},
        {"8.3.14", "8.3.14", false}, {"8.3.14", "8.3.12", false}, {"8.3.12", "8.3.13RC1", false},
        {"8.3", "8.3.14", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        const auto managed = [&data](const char *version) {
            return RuntimeInstallation::make(
                RuntimeFamily::php, QString::fromLatin1(version),
                data.filePath(QStringLiteral("runtimes/php/") + version + "/bin/php"), QStringLiteral("KIV"));
        };
        const QString result = outcome([&] {
            (void)ManagedPHPExtensionMigration::plan(managed(c.from), managed(c.to), DataRoot(data.path()));
        });
        // An allowed pair goes on to the runtimes themselves, which do not exist here.
        EXPECT_EQ(result == refused, !c.allowed) << result.toStdString();
    }
}

} // namespace
} // namespace kiv
