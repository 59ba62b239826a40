#include "core/php/InspectorPHPSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/php/PHPConfiguration.h"
#include "core/php/PHPGlobalDefaults.h"
#include "support/SmallFileSystem.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using Setting = InspectorPHPSetting;
namespace Settings = InspectorPHPSettings;

const QString changed =
    QStringLiteral("php.ini changed since it was opened. Reload it before saving to keep those changes.");

QString normalizing(const QString &typed, Setting setting)
{
    try {
        return Settings::normalized(typed, setting);
    } catch (const KIVError &error) {
        return error.message();
    }
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList backups(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.kiv-backup-*")}, QDir::Files | QDir::Hidden);
}

TEST(InspectorPHPSettings, NormalizesTypedValues)
{
    const QString sizeForm = QStringLiteral(" must be a number of bytes or a value such as 128M or 1G. Only "
                                            "memory limit accepts -1 for unlimited.");
    const QString timeout =
        QStringLiteral("Execution timeout must be a whole number of seconds. Use 0 for unlimited.");
    struct Case
    {
        const char *label;
        QString typed;
        Setting setting;
        QString expected;
    };
    const Case cases[] = {
        {"unlimited memory", QStringLiteral("-1"), Setting::memoryLimit, QStringLiteral("-1")},
        {"unlimited POST", QStringLiteral("-1"), Setting::postMaximum,
         QStringLiteral("Maximum POST size") + sizeForm},
        {"lower-case unit, blanks", QStringLiteral(" 64k\t"), Setting::uploadMaximum, QStringLiteral("64K")},
        {"leading zeros", QStringLiteral(" 0128m "), Setting::memoryLimit, QStringLiteral("128M")},
        {"plain bytes", QStringLiteral("1048576"), Setting::postMaximum, QStringLiteral("1048576")},
        {"seconds with zeros", QStringLiteral("0007"), Setting::executionTimeout, QStringLiteral("7")},
        {"seconds too many", QStringLiteral("4294967296"), Setting::executionTimeout, timeout},
        {"seconds with unit", QStringLiteral("30s"), Setting::executionTimeout, timeout},
        {"largest size", QStringLiteral("8589934591G"), Setting::memoryLimit, QStringLiteral("8589934591G")},
        {"size past 2^63", QStringLiteral("8589934592G"), Setting::memoryLimit,
         QStringLiteral("Memory limit is too large.")},
        {"digits past 64 bits", QStringLiteral("99999999999999999999"), Setting::uploadMaximum,
         QStringLiteral("Maximum upload is too large.")},
        {"empty", QString(), Setting::memoryLimit, QStringLiteral("Memory limit") + sizeForm},
        {"two units", QStringLiteral("1MB"), Setting::memoryLimit, QStringLiteral("Memory limit") + sizeForm},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(normalizing(c.typed, c.setting), c.expected);
    }
}

TEST(InspectorPHPSettings, ReadsAndRewritesOnlyTheAssignmentLines)
{
    const QString text = QStringLiteral("[PHP]\n"
                                        "memory_limit = 128M\n"
                                        "Memory_Limit = 1M\n"
                                        "memory_limit = \"256M\" ; for imports\n"
                                        "; Uses global default: post_max_size = 8M\n"
                                        "upload_max_filesize = 'a;b' # quoted\n"
                                        "post_max_size = \"16M ; unterminated\n"
                                        "[PATH=/var/www]\n"
                                        "max_execution_time = 5\n"
                                        "[PHP]\n"
                                        "memory_limit = 1G\n");
    const Settings::Values values = Settings::globalValues(text);
    EXPECT_EQ(values, (Settings::Values{{Setting::memoryLimit, QStringLiteral("256M")},
                                        {Setting::uploadMaximum, QStringLiteral("a;b")},
                                        {Setting::postMaximum, QStringLiteral("\"16M ; unterminated")}}));

    const QString edited = Settings::editedText(text, {{Setting::memoryLimit, QStringLiteral("1g")},
                                                       {Setting::executionTimeout, QStringLiteral("60")}});
    const QStringList lines = edited.split(u'\n');
    EXPECT_EQ(lines[1], QStringLiteral("memory_limit = 128M")); // earlier duplicate untouched
    EXPECT_EQ(lines[3], QStringLiteral("memory_limit = \"1G\" ; for imports"));
    EXPECT_EQ(lines[7], QStringLiteral("max_execution_time = 60")); // new line before the section
    EXPECT_EQ(lines[8], QStringLiteral("[PATH=/var/www]"));
    EXPECT_EQ(lines.mid(9).join(u'\n'), text.split(u'\n').mid(8).join(u'\n'));

    const QString inherited = Settings::removingOverrides(text, {Setting::memoryLimit, Setting::postMaximum});
    const QStringList commented = inherited.split(u'\n');
    EXPECT_EQ(commented[1], QStringLiteral("; Uses global default: memory_limit = 128M"));
    EXPECT_EQ(commented[3], QStringLiteral("; Uses global default: memory_limit = \"256M\" ; for imports"));
    EXPECT_EQ(commented[4], QStringLiteral("; Uses global default: post_max_size = 8M")); // not twice
    EXPECT_EQ(commented[10], QStringLiteral("memory_limit = 1G")); // per-directory region untouched
    EXPECT_TRUE(Settings::globalValues(inherited).count(Setting::uploadMaximum));
    EXPECT_FALSE(Settings::globalValues(inherited).count(Setting::memoryLimit));
}

TEST(InspectorPHPSettings, AddsNewLinesWhereTheTextEnds)
{
    const Settings::Values memory{{Setting::memoryLimit, QStringLiteral("1g")}};
    struct Case
    {
        const char *label;
        QString text;
        QString expected;
    };
    const Case cases[] = {
        {"empty", QString(), QStringLiteral("memory_limit = 1G\n")},
        {"final line feed", QStringLiteral("; a\n"), QStringLiteral("; a\nmemory_limit = 1G\n")},
        {"no final line feed", QStringLiteral("; a"), QStringLiteral("; a\nmemory_limit = 1G\n")},
        {"carriage returns", QStringLiteral("; a\r\n"), QStringLiteral("; a\r\nmemory_limit = 1G\r\n")},
        {"short section names", QStringLiteral("[PHP]\n[HOST]\n"),
         QStringLiteral("[PHP]\n[HOST]\nmemory_limit = 1G\n")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Settings::editedText(c.text, memory), c.expected);
    }
    EXPECT_THROW(Settings::editedText(QString(), {{Setting::postMaximum, QStringLiteral("-1")}}), KIVError);
}

TEST(InspectorPHPSettings, EndsLinesWherePHPEndsThemAndKeepsEveryOtherSetting)
{
    const Settings::Values memory{{Setting::memoryLimit, QStringLiteral("256m")}};
    struct Case
    {
        const char *label;
        QString text;
        QString expected;
    };
    // PHP ends a line at a line feed, at a carriage return and line feed, and at a lone carriage
    // return; every line keeps its own ending.
    const Case cases[] = {
        {"empty value before a lone carriage return", QStringLiteral("memory_limit=\re"),
         QStringLiteral("memory_limit=256M\re")},
        {"lines ended by carriage returns only",
         QStringLiteral("memory_limit = 128M\rupload_max_filesize = 2M\r"),
         QStringLiteral("memory_limit = 256M\rupload_max_filesize = 2M\r")},
        {"mixed endings", QStringLiteral("; a\r\nmemory_limit = 1M ; old\rb = 1\n"),
         QStringLiteral("; a\r\nmemory_limit = 256M ; old\rb = 1\n")},
        {"a new line after a lone carriage return", QStringLiteral("; a\r"),
         QStringLiteral("; a\rmemory_limit = 256M\n")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Settings::editedText(c.text, memory), c.expected);
    }
    EXPECT_EQ(Settings::globalValues(QStringLiteral("memory_limit = 128M\rupload_max_filesize = 2M\r")),
              (Settings::Values{{Setting::memoryLimit, QStringLiteral("128M")},
                                {Setting::uploadMaximum, QStringLiteral("2M")}}));
    EXPECT_EQ(Settings::globalValues(QStringLiteral("memory_limit=\re")),
              (Settings::Values{{Setting::memoryLimit, QString()}}));
    EXPECT_EQ(Settings::removingOverrides(QStringLiteral("memory_limit = 1M\rpost_max_size = 2M"),
                                          {Setting::memoryLimit}),
              QStringLiteral("; Uses global default: memory_limit = 1M\rpost_max_size = 2M"));
}

TEST(InspectorPHPSettings, KeepsAByteOrderMarkAndWritesNothingWhenNothingChanges)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("marlo.ini"));
    const QByteArray mark("\xEF\xBB\xBF");
    test::writeFile(path, mark + "memory_limit = 128M\n", 0600);

    const InspectorPHPSettingsSnapshot snapshot = Settings::load(path);
    EXPECT_EQ(snapshot.values.at(Setting::memoryLimit), QStringLiteral("128M")); // PHP skips the mark too
    EXPECT_FALSE(Settings::save(snapshot, {}, {}, false));
    EXPECT_FALSE(Settings::save(snapshot, {{Setting::memoryLimit, QStringLiteral("128M")}}, {}, false));
    EXPECT_FALSE(Settings::save(snapshot, {{Setting::memoryLimit, QStringLiteral("128M")}}, {}, true));
    EXPECT_EQ(contents(path), mark + "memory_limit = 128M\n");
    EXPECT_TRUE(backups(folder.path()).isEmpty());

    EXPECT_TRUE(Settings::save(snapshot, {{Setting::memoryLimit, QStringLiteral("256m")}}, {}, false));
    EXPECT_EQ(contents(path), mark + "memory_limit = 256M\n");
}

TEST(InspectorPHPSettings, SavesWithABackupAndKeepsOnlyTheNewestBackups)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("marlo.ini"));
    test::writeFile(path, "; settings\n", 0640);

    const InspectorPHPSettingsSnapshot snapshot = Settings::load(path);
    const std::optional<QString> backup =
        Settings::save(snapshot, {{Setting::memoryLimit, QStringLiteral("1g")}}, {}, false);
    EXPECT_EQ(contents(path), QByteArray("; settings\nmemory_limit = 1G\n"));
    ASSERT_TRUE(backup);
    EXPECT_TRUE(backup->startsWith(path + QStringLiteral(".kiv-backup-")));
    EXPECT_EQ(contents(*backup), QByteArray("; settings\n"));
    struct stat status = {};
    ASSERT_EQ(stat(QFile::encodeName(path).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(backups(folder.path()).size(), 1);

    // The same value again changes nothing and makes no backup.
    EXPECT_FALSE(
        Settings::save(Settings::load(path), {{Setting::memoryLimit, QStringLiteral("1G")}}, {}, false));

    for (int save = 0; save < 50; ++save) {
        Settings::save(Settings::load(path), {{Setting::executionTimeout, QString::number(save)}}, {}, false);
    }
    EXPECT_EQ(backups(folder.path()).size(), Settings::keptBackups);
    EXPECT_TRUE(contents(path).endsWith("max_execution_time = 49\n"));

    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
}

// A full disk is said for the file being saved, never for the hidden file written beside it.
TEST(InspectorPHPSettings, AFullDiskIsSaidForTheFileBeingSaved)
{
    QString why;
    const std::optional<QByteArray> report = test::onSmallFileSystem(
        64,
        [](const QString &folder) {
            const QString path = folder + QStringLiteral("/marlo.ini");
            test::writeFile(path, "; settings\n", 0640);
            const InspectorPHPSettingsSnapshot snapshot = Settings::load(path);
            QFile filler(folder + QStringLiteral("/filler"));
            if (filler.open(QIODevice::WriteOnly)) {
                const QByteArray block(4096, 'x');
                while (filler.write(block) == block.size() && filler.flush()) {
                }
            }
            QByteArray found;
            try {
                Settings::save(snapshot, {{Setting::memoryLimit, QStringLiteral("1g")}}, {}, false);
            } catch (const std::exception &error) {
                found = error.what();
            }
            found += "\nkept: " + contents(path);
            found += "entries: " + QDir(folder).entryList(QDir::Files | QDir::Hidden).join(u',').toUtf8();
            return found;
        },
        why);
    if (!report) {
        GTEST_SKIP() << why.toStdString(); // a small file system needs root
    }
    EXPECT_EQ(report->toStdString(), "KIV could not save marlo.ini: the disk is full.\n"
                                     "kept: ; settings\n"
                                     "entries: filler,marlo.ini");
}

TEST(InspectorPHPSettings, RefusesToSaveOverAnotherEdit)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("marlo.ini"));
    const Settings::Values memory{{Setting::memoryLimit, QStringLiteral("1G")}};
    struct Case
    {
        const char *label;
        std::function<void()> edit;
    };
    const Case cases[] = {
        {"one byte", [&] { test::writeFile(path, "; settingZ\n", 0600); }},
        {"touched",
         [&] {
             timespec times[2] = {{0, UTIME_NOW}, {12345, 0}};
             utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
         }},
        {"replaced by a copy",
         [&] {
             test::writeFile(path + QStringLiteral(".copy"), contents(path), 0600);
             QFile::remove(path);
             QFile::rename(path + QStringLiteral(".copy"), path);
         }},
        {"permissions", [&] { chmod(QFile::encodeName(path).constData(), 0644); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::writeFile(path, "; settings\n", 0600);
        const InspectorPHPSettingsSnapshot snapshot = Settings::load(path);
        c.edit();
        const QByteArray edited = contents(path);
        EXPECT_EQ(test::failure([&] { Settings::save(snapshot, memory, {}, false); }), changed);
        EXPECT_EQ(contents(path), edited);
    }
    EXPECT_TRUE(backups(folder.path()).isEmpty());

    // A link is edited at its target; pointing it elsewhere after loading is refused.
    const QString target = folder.filePath(QStringLiteral("target.ini"));
    const QString other = folder.filePath(QStringLiteral("other.ini"));
    test::writeFile(target, "", 0600);
    test::writeFile(other, "", 0600);
    const QString link = folder.filePath(QStringLiteral("link.ini"));
    ASSERT_TRUE(QFile::link(target, link));
    Settings::save(Settings::load(link), memory, {}, false);
    EXPECT_EQ(contents(target), QByteArray("memory_limit = 1G\n"));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    const InspectorPHPSettingsSnapshot throughLink = Settings::load(link);
    QFile::remove(link);
    ASSERT_TRUE(QFile::link(other, link));
    EXPECT_EQ(test::failure([&] {
                  Settings::save(throughLink, {{Setting::memoryLimit, QStringLiteral("2G")}}, {}, false);
              }),
              QStringLiteral("The php.ini link changed since it was opened. Reload before saving."));

    // Overridden settings and refused values stop the save before anything is written.
    InspectorPHPSettingsSnapshot overridden = Settings::load(target);
    overridden.overriddenBy[Setting::memoryLimit] = QStringLiteral("/etc/php.ini");
    EXPECT_EQ(
        test::failure([&] {
            Settings::save(overridden, {{Setting::memoryLimit, QStringLiteral("2G")}}, {}, false);
        }),
        QStringLiteral(
            "Memory limit is overridden by /etc/php.ini. Edit that file instead so PHP uses the change."));
    EXPECT_FALSE(
        test::failure([&] {
            Settings::save(Settings::load(target), {{Setting::postMaximum, QStringLiteral("-1")}}, {}, false);
        }).isEmpty());
    EXPECT_EQ(contents(target), QByteArray("memory_limit = 1G\n"));
}

TEST(InspectorPHPSettings, LoadsOnlyBoundedUtf8Files)
{
    QTemporaryDir folder;
    const QString largest = folder.filePath(QStringLiteral("largest.ini"));
    test::writeFile(largest, QByteArray(2'000'000, ';'));
    EXPECT_EQ(Settings::load(largest).data.size(), 2'000'000);
    test::writeFile(largest, QByteArray(2'000'001, ';'));
    EXPECT_EQ(test::failure([&] { Settings::load(largest); }),
              QStringLiteral("The PHP configuration is larger than 2 MB. Open it in an editor."));
    test::writeFile(largest, "memory_limit = \xff\n");
    EXPECT_EQ(test::failure([&] { Settings::load(largest); }),
              QStringLiteral(
                  "This php.ini file is not UTF-8 text. Open it in your editor to preserve its encoding."));
}

TEST(InspectorPHPSettings, ReadsWhatRealPHPUsesAndSavesIt)
{
    test::TemporaryDataRoot data;
    const DataRoot root(data.path());
    const QString php = QStringLiteral("/usr/bin/php8.2");
    const InspectorPHPSettingsSnapshot global = PHPGlobalDefaults::load(root);
    Settings::save(
        global,
        {{Setting::memoryLimit, QStringLiteral("300M")}, {Setting::executionTimeout, QStringLiteral("45")}},
        {}, true);

    InspectorPHPSettingsSnapshot snapshot = syncWait(Settings::read(php, root, {}, true));
    EXPECT_EQ(snapshot.values.at(Setting::memoryLimit), QStringLiteral("300M")); // the global default applies
    EXPECT_EQ(snapshot.values.at(Setting::executionTimeout), QStringLiteral("45"));
    EXPECT_TRUE(snapshot.configuredValues().empty());

    Settings::save(snapshot, {{Setting::memoryLimit, QStringLiteral("1g")}}, {}, false);
    snapshot = syncWait(Settings::read(php, root, {}, true));
    EXPECT_EQ(snapshot.values.at(Setting::memoryLimit), QStringLiteral("1G")); // the version's file wins
    EXPECT_EQ(syncWait(Settings::read(php, root, {}, false)).values.at(Setting::memoryLimit),
              QStringLiteral("300M"));
    EXPECT_EQ(snapshot.configuredValues().at(Setting::memoryLimit), QStringLiteral("1G"));

    // Inheriting comments the version's own line out again.
    Settings::save(snapshot, {}, {Setting::memoryLimit}, false);
    EXPECT_EQ(syncWait(Settings::read(php, root, {}, true)).values.at(Setting::memoryLimit),
              QStringLiteral("300M"));
}

TEST(InspectorPHPSettings, RefusesToReadARuntimeThatIgnoresItsProfile)
{
    test::TemporaryDataRoot data;
    QTemporaryDir runtime;
    const QString php = runtime.filePath(QStringLiteral("bin/php"));
    test::writeFile(
        php,
        "#!/bin/sh\ncase \"$2\" in *extensionDirectory*) echo "
        "'{\"version\":\"8.3.1\",\"ini\":null,\"scanned\":null,\"extensionDirectory\":\"/ext\"}'; exit;; "
        "esac\necho '{\"ini\":\"/etc/php.ini\",\"scanned\":null,\"values\":{}}'\n",
        0755);
    QString refusal;
    try {
        syncWait(Settings::read(php, DataRoot(data.path()), {}, true));
    } catch (const KIVError &error) {
        refusal = error.message();
    }
    EXPECT_EQ(refusal,
              QStringLiteral(
                  "PHP did not load its KIV configuration. Refresh the runtime before editing settings."));
}

TEST(PHPGlobalDefaults, CreatesTheFileOnceAndRefusesReplacedFolders)
{
    test::TemporaryDataRoot data;
    QTemporaryDir linkFolder;
    const QString linkedRoot = linkFolder.filePath(QStringLiteral("root"));
    ASSERT_TRUE(QFile::link(data.path(), linkedRoot));
    const InspectorPHPSettingsSnapshot first = PHPGlobalDefaults::load(DataRoot(linkedRoot));
    const QString file = data.path() + QStringLiteral("/php/defaults/marlo.ini");
    EXPECT_EQ(first.path, QFileInfo(file).canonicalFilePath());
    EXPECT_EQ(contents(file),
              QByteArray("; KIV global PHP defaults. Per-version settings take precedence.\n"));
    EXPECT_TRUE(first.values.empty());
    struct stat status = {};
    ASSERT_EQ(stat(QFile::encodeName(file).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(QFile::encodeName(QFileInfo(file).absolutePath()).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    Settings::save(first, {{Setting::postMaximum, QStringLiteral("64M")}}, {}, true);
    EXPECT_EQ(PHPGlobalDefaults::load(DataRoot(data.path())).values.at(Setting::postMaximum),
              QStringLiteral("64M"));

    test::TemporaryDataRoot replaced;
    QDir().mkpath(replaced.filePath(QStringLiteral("php")));
    ASSERT_TRUE(QFile::link(linkFolder.path(), replaced.filePath(QStringLiteral("php/defaults"))));
    EXPECT_EQ(
        test::failure([&] { PHPGlobalDefaults::load(DataRoot(replaced.path())); }),
        QStringLiteral("The global PHP configuration folder was replaced. Restore it before continuing."));
}

} // namespace
} // namespace kiv
