#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>

#include "core/control/PHPUpdateCommand.h"
#include "core/foundation/KIVError.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

/// The command's arguments, or "refused: <sentence>".
QString outcome(const QStringList &words)
{
    try {
        const PHPUpdateCommand command = PHPUpdateCommand::parse(words);
        QStringList parts{command.source};
        if (command.target) {
            parts << u"to "_s + *command.target;
        }
        if (command.file) {
            parts << u"file "_s + *command.file;
        }
        for (const auto &[name, value] :
             {std::pair{"check", command.check}, {"yes", command.yes}, {"json", command.json}}) {
            if (value) {
                parts << QString::fromLatin1(name);
            }
        }
        return parts.join(u' ');
    } catch (const KIVError &error) {
        return u"refused: "_s + error.message();
    }
}

TEST(PHPUpdateCommand, ParsesTheWordsOrRefusesWithTheFirstFault)
{
    struct Case
    {
        QStringList words;
        QString expected;
    };
    const Case cases[] = {
        {{u"php"_s, u"update"_s, u"8.5"_s}, u"8.5"_s},
        {{u"update"_s, u"php"_s, u"8.5"_s, u"--check"_s, u"--json"_s}, u"8.5 check json"_s},
        {{u"php"_s, u"update"_s, u"--yes"_s, u"8.5.11"_s, u"--to"_s, u"8.5.11"_s}, u"8.5.11 to 8.5.11 yes"_s},
        {{u"php"_s, u"update"_s, u"8.5"_s, u"--to"_s, u"8.5.0RC1"_s}, u"8.5 to 8.5.0RC1"_s},
        {{u"PHP"_s, u"update"_s, u"8.5"_s},
         u"refused: Use kiv php update VERSION [--to EXACT_VERSION | --file PATH] [--check] [--yes] [--json]."_s},
        {{u"php"_s, u"update"_s},
         u"refused: Choose an installed PHP version: kiv php update 8.5 [--to 8.5.12]."_s},
        {{u"php"_s, u"update"_s, u"--yes"_s},
         u"refused: Choose an installed PHP version: kiv php update 8.5 [--to 8.5.12]."_s},
        {{u"php"_s, u"update"_s, u"8.5"_s, u"--yes"_s, u"--yes"_s}, u"refused: Duplicate option: --yes"_s},
        {{u"php"_s, u"update"_s, u"8.5"_s, u"--force"_s}, u"refused: Unknown PHP update option: --force"_s},
        {{u"php"_s, u"update"_s, u"8.5"_s, u"8.4"_s},
         u"refused: PHP update accepts one installed line or version. Use --to for the target version."_s},
        {{u"php"_s, u"update"_s, u"8.5"_s, u"--to"_s}, u"refused: --to requires an exact PHP version."_s},
        {{u"php"_s, u"update"_s, u"8.5"_s, u"--to"_s, u"8.5"_s},
         u"refused: --to requires an exact PHP version, for example 8.5.12."_s},
        {{u"php"_s, u"update"_s, u"8.5"_s, u"--to"_s, u"--yes"_s},
         u"refused: --to requires an exact PHP version, for example 8.5.12."_s},
        {{u"php"_s, u"update"_s, u"8.5"_s, u"--file"_s, u"--yes"_s},
         u"refused: --file requires a path to a signed KIV runtime package."_s},
        {{u"php"_s, u"update"_s, u"8.5"_s, u"--file"_s},
         u"refused: --file requires a path to a signed KIV runtime package."_s},
        {{u"php"_s, u"update"_s, u"8.5"_s, u"--to"_s, u"8.5.12"_s, u"--file"_s, u"/a.kiv-runtime"_s},
         u"refused: Choose --to or --file, not both."_s},
        {{u"php"_s, u"update"_s, u"8.5"_s, u"--to"_s, u"8.4.30"_s},
         u"refused: PHP updates must stay on the same minor line. Install a new line separately."_s},
        {{u"php"_s, u"update"_s, u"8.5.11"_s, u"--to"_s, u"8.5.10"_s},
         u"refused: PHP update does not downgrade installed versions."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words.join(u' ').toStdString());
        EXPECT_EQ(outcome(c.words), c.expected);
    }
}

TEST(PHPUpdateCommand, AcceptsReleaseLinesAndExactVersionsOnly)
{
    const std::pair<QString, bool> cases[] = {
        {u"8.5"_s, true},    {u"0.0"_s, true},        {u"8.5.0alpha1"_s, true},
        {u"8.5.11"_s, true}, {u"08.5"_s, false},      {u"8.5."_s, false},
        {u"8"_s, false},     {u"8.5.1-dev"_s, false}, {u""_s, false},
    };
    for (const auto &[selector, valid] : cases) {
        SCOPED_TRACE(selector.toStdString());
        EXPECT_EQ(PHPUpdateCommand::isValidSelector(selector), valid);
    }
    EXPECT_EQ(outcome({u"php"_s, u"update"_s, u"8"_s}),
              u"refused: Choose an installed PHP line or exact version, for example 8.5 or 8.5.11."_s);
}

// ".." stays for the kernel: after a link it leads to the parent of the link's target.
TEST(PHPUpdateCommand, StoresTheFileAsAnAbsolutePathWithoutDotComponents)
{
    EXPECT_EQ(outcome({u"php"_s, u"update"_s, u"8.5"_s, u"--file"_s, u"~/kits/php.kiv-runtime"_s}),
              u"8.5 file "_s + QDir::homePath() + u"/kits/php.kiv-runtime"_s);
    EXPECT_EQ(outcome({u"php"_s, u"update"_s, u"8.5"_s, u"--file"_s, u"a/./b/../php.kiv-runtime"_s}),
              u"8.5 file "_s + QDir::currentPath() + u"/a/b/../php.kiv-runtime"_s);
    // "~user" names that user's home folder, as in every other path the command line takes.
    const passwd *account = ::getpwuid(::geteuid());
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(outcome({u"php"_s, u"update"_s, u"8.5"_s, u"--file"_s,
                       u"~"_s + QString::fromLocal8Bit(account->pw_name) + u"/kits/php.kiv-runtime"_s}),
              u"8.5 file "_s + QDir::cleanPath(QString::fromLocal8Bit(account->pw_dir)) +
                  u"/kits/php.kiv-runtime"_s);
}

TEST(PHPUpdateCommand, RefusesUnusableFilePathsAtTheLimit)
{
    const QString longest = u"/"_s + QString(4095, u'a');
    const std::pair<QString, bool> cases[] = {
        {u"   "_s, false},
        {u"/tmp/a\0b"_s, false},
        {longest + u'a', false},
        {longest, true},
    };
    for (const auto &[path, accepted] : cases) {
        SCOPED_TRACE(path.size());
        bool refused = false;
        try {
            const PHPUpdateCommand command = PHPUpdateCommand::validated(u"8.5"_s, std::nullopt, path);
            EXPECT_EQ(command.file, path); // kept exactly as given
        } catch (const KIVError &error) {
            refused = true;
            EXPECT_EQ(error.message(), u"--file requires a path to a signed KIV runtime package."_s);
        }
        EXPECT_EQ(refused, !accepted);
    }
}

TEST(PHPUpdateCommand, SendsOnlyTheArgumentsGiven)
{
    const PHPUpdateCommand lineOnly = PHPUpdateCommand::parse({u"php"_s, u"update"_s, u"8.5"_s, u"--yes"_s});
    EXPECT_EQ(lineOnly.arguments(), (std::map<std::string, std::string>{{"source", "8.5"}}));
    const PHPUpdateCommand targeted = PHPUpdateCommand::validated(u"8.5"_s, u"8.5.12"_s, std::nullopt);
    EXPECT_EQ(targeted.arguments(),
              (std::map<std::string, std::string>{{"source", "8.5"}, {"target", "8.5.12"}}));
    EXPECT_EQ(PHPUpdateCommand::line(u"8..5.1"_s), u"8.5"_s);
    EXPECT_EQ(PHPUpdateCommand::line(u"8"_s), u"8"_s);
}

} // namespace
} // namespace kiv
