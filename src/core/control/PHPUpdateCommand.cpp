#include "core/control/PHPUpdateCommand.h"

#include <set>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "core/foundation/KIVError.h"
#include "core/software/PHPRuntimeVersion.h"
#include "runtimerules/FrontPath.h"

namespace kiv {

namespace {

constexpr qsizetype longestFilePath = 4096;

const QString usageSentence = QStringLiteral(
    "Use kiv php update VERSION [--to EXACT_VERSION | --file PATH] [--check] [--yes] [--json].");
const QString chooseVersionSentence =
    QStringLiteral("Choose an installed PHP version: kiv php update 8.5 [--to 8.5.12].");
const QString fileSentence = QStringLiteral("--file requires a path to a signed KIV runtime package.");

bool isUsableFilePath(const QString &path)
{
    return !path.trimmed().isEmpty() && !path.contains(QChar(u'\0')) &&
           path.toUtf8().size() <= longestFilePath;
}

/// The path the user typed, expanded as every other path of the command line: "~" and "~user"
/// are home folders, a relative path starts from the current folder.
QString normalisedFilePath(const QString &typed)
{
    return QFile::decodeName(front::FrontPath::userPath(QFile::encodeName(typed).toStdString(),
                                                        QFile::encodeName(QDir::currentPath()).toStdString(),
                                                        QFile::encodeName(QDir::homePath()).toStdString())
                                 .c_str());
}

} // namespace

PHPUpdateCommand PHPUpdateCommand::validated(QString source, std::optional<QString> target,
                                             std::optional<QString> file, bool check, bool yes, bool json)
{
    if (!isValidSelector(source)) {
        throw KIVError(
            QStringLiteral("Choose an installed PHP line or exact version, for example 8.5 or 8.5.11."));
    }
    if (target && file) {
        throw KIVError(QStringLiteral("Choose --to or --file, not both."));
    }
    if (file && !isUsableFilePath(*file)) {
        throw KIVError(fileSentence);
    }
    if (target) {
        const std::optional<PHPRuntimeVersion> wanted = PHPRuntimeVersion::parse(*target);
        if (!wanted) {
            throw KIVError(QStringLiteral("--to requires an exact PHP version, for example 8.5.12."));
        }
        if (wanted->releaseLine() != line(source)) {
            throw KIVError(QStringLiteral(
                "PHP updates must stay on the same minor line. Install a new line separately."));
        }
        const std::optional<PHPRuntimeVersion> installed = PHPRuntimeVersion::parse(source);
        if (installed && *wanted < *installed) {
            throw KIVError(QStringLiteral("PHP update does not downgrade installed versions."));
        }
    }
    return PHPUpdateCommand{std::move(source), std::move(target), std::move(file), check, yes, json};
}

bool PHPUpdateCommand::matches(const QStringList &words)
{
    if (words.size() < 2) {
        return false;
    }
    return (words[0] == QLatin1String("php") && words[1] == QLatin1String("update")) ||
           (words[0] == QLatin1String("update") && words[1] == QLatin1String("php"));
}

PHPUpdateCommand PHPUpdateCommand::parse(const QStringList &words)
{
    if (!matches(words)) {
        throw KIVError(usageSentence);
    }
    if (words.size() < 3) {
        throw KIVError(chooseVersionSentence);
    }
    std::set<QString> seen;
    std::optional<QString> selector;
    std::optional<QString> target;
    std::optional<QString> file;
    bool check = false;
    bool yes = false;
    bool json = false;
    for (qsizetype index = 2; index < words.size(); ++index) {
        const QString &word = words[index];
        if (!word.startsWith(QLatin1String("--"))) {
            if (selector) {
                throw KIVError(QStringLiteral(
                    "PHP update accepts one installed line or version. Use --to for the target version."));
            }
            selector = word;
            continue;
        }
        if (!seen.insert(word).second) {
            throw KIVError(QStringLiteral("Duplicate option: ") + word);
        }
        if (word == QLatin1String("--check")) {
            check = true;
        } else if (word == QLatin1String("--yes")) {
            yes = true;
        } else if (word == QLatin1String("--json")) {
            json = true;
        } else if (word == QLatin1String("--file")) {
            const bool hasValue = index + 1 < words.size() &&
                                  !words[index + 1].startsWith(QLatin1String("--")) &&
                                  !words[index + 1].isEmpty();
            if (!hasValue) {
                throw KIVError(fileSentence);
            }
            file = normalisedFilePath(words[++index]);
        } else if (word == QLatin1String("--to")) {
            if (index + 1 >= words.size()) {
                throw KIVError(QStringLiteral("--to requires an exact PHP version."));
            }
            // Taken as it is, even when it looks like an option: the version check names it.
            target = words[++index];
        } else {
            throw KIVError(QStringLiteral("Unknown PHP update option: ") + word);
        }
    }
    if (!selector) {
        throw KIVError(chooseVersionSentence);
    }
    return validated(*selector, target, file, check, yes, json);
}

QString PHPUpdateCommand::line(const QString &version)
{
    return version.split(QLatin1Char('.'), Qt::SkipEmptyParts).mid(0, 2).join(QLatin1Char('.'));
}

bool PHPUpdateCommand::isValidSelector(const QString &selector)
{
    static const QRegularExpression releaseLine(QStringLiteral("\\A(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\z"));
    return PHPRuntimeVersion::parse(selector).has_value() || releaseLine.match(selector).hasMatch();
}

std::map<std::string, std::string> PHPUpdateCommand::arguments() const
{
    std::map<std::string, std::string> result{{"source", source.toStdString()}};
    if (target) {
        result.emplace("target", target->toStdString());
    }
    if (file) {
        result.emplace("file", file->toStdString());
    }
    return result;
}

} // namespace kiv
