#include "core/runtimes/ComposerUpdates.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"

namespace kiv::ComposerUpdates {

namespace {

constexpr qint64 largestNumber = 1'000'000;

std::optional<qint64> wholeNumber(const QString &text)
{
    static const QRegularExpression number(QStringLiteral("^[+-]?[0-9]+$"));
    if (!number.match(text).hasMatch()) {
        return std::nullopt;
    }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

/// The PHP number major × 10000 + minor × 100 + patch, or nothing for no limit.
std::optional<qint64> phpNumber(const std::optional<QString> &phpVersion)
{
    if (!phpVersion) {
        return std::nullopt;
    }
    const std::optional<Version> version = Version::parse(*phpVersion);
    if (!version) {
        return std::nullopt;
    }
    return version->parts[0] * 10000 + version->parts[1] * 100 + version->parts[2];
}

} // namespace

std::optional<Version> Version::parse(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(?:-[A-Za-z0-9.-]+)?(?:\\+[A-Za-z0-9.-]+)?$"));
    Version version;
    version.description = text.startsWith(u'v') ? text.mid(1) : text;
    if (!pattern.match(version.description).hasMatch()) {
        return std::nullopt;
    }
    const QString withoutBuild = version.description.section(u'+', 0, 0);
    const qsizetype dash = withoutBuild.indexOf(u'-');
    const QString core = dash < 0 ? withoutBuild : withoutBuild.left(dash);
    for (const QString &piece : core.split(u'.')) {
        bool ok = false;
        const qint64 value = piece.toLongLong(&ok);
        if (!ok || value >= largestNumber) {
            return std::nullopt;
        }
        version.parts.push_back(value);
    }
    if (dash >= 0) {
        version.prerelease = withoutBuild.mid(dash + 1).split(u'.', Qt::SkipEmptyParts);
    }
    return version;
}

bool operator<(const Version &first, const Version &second)
{
    if (first.parts != second.parts) {
        return first.parts < second.parts;
    }
    if (first.prerelease.isEmpty() || second.prerelease.isEmpty()) {
        return !first.prerelease.isEmpty() && second.prerelease.isEmpty();
    }
    const qsizetype shared = std::min(first.prerelease.size(), second.prerelease.size());
    for (qsizetype index = 0; index < shared; ++index) {
        const QString &a = first.prerelease[index];
        const QString &b = second.prerelease[index];
        if (a == b) {
            continue;
        }
        const std::optional<qint64> aNumber = wholeNumber(a);
        const std::optional<qint64> bNumber = wholeNumber(b);
        if (aNumber && bNumber) {
            return *aNumber < *bNumber;
        }
        if (aNumber || bNumber) {
            return aNumber.has_value();
        }
        return a.toLatin1() < b.toLatin1();
    }
    return first.prerelease.size() < second.prerelease.size();
}

QString latestStable(const QByteArray &document, const std::optional<QString> &phpVersion)
{
    const nlohmann::json catalog = nlohmann::json::parse(document.begin(), document.end());
    const std::optional<qint64> limit = phpNumber(phpVersion);
    std::optional<Version> best;
    for (const nlohmann::json &release : catalog.at("stable")) {
        const QString text = release.at("version").get<QString>();
        const qint64 minimumPHP = release.at("min-php").get<qint64>();
        const std::optional<Version> version = Version::parse(text);
        if (!version || !version->prerelease.isEmpty() || (limit && minimumPHP > *limit)) {
            continue;
        }
        if (!best || *best < *version) {
            best = version;
        }
    }
    if (!best) {
        throw KIVError(QStringLiteral("Composer did not return a compatible stable release."));
    }
    return best->description;
}

ComposerUpdateStatus status(const std::optional<QString> &installed, const QString &latest)
{
    using Kind = ComposerUpdateStatus::Kind;
    const std::optional<Version> newest = Version::parse(latest);
    const std::optional<Version> current = installed ? Version::parse(*installed) : std::nullopt;
    if (!newest || !current) {
        return {Kind::unknownVersion, latest};
    }
    return {*current < *newest ? Kind::available : Kind::current, latest};
}

bool isManaged(const std::optional<QString> &path, const QString &binDirectory)
{
    if (!path) {
        return false;
    }
    const QString own = standardizedPath(binDirectory + QStringLiteral("/composer"));
    if (standardizedPath(*path) != own || canonicalPath(*path) != canonicalPath(own)) {
        return false;
    }
    struct stat status = {};
    return lstat(QFile::encodeName(*path).constData(), &status) == 0 && !S_ISLNK(status.st_mode);
}

QCoro::Task<std::optional<QString>> readInstalledVersion(QString path, std::optional<QString> phpDirectory,
                                                         RuntimeContext::ProgramRunner runProgram,
                                                         CancellationToken cancel)
{
    ProcessRunner::Request request{
        .executable = path,
        .arguments = {QStringLiteral("--version"), QStringLiteral("--no-ansi"),
                      QStringLiteral("--no-plugins"), QStringLiteral("--no-scripts"),
                      QStringLiteral("--no-interaction"), QStringLiteral("--no-cache")},
        .directory = QDir::tempPath(),
        // With Xdebug loaded, Composer starts PHP a second time without it unless its mode is
        // off, and with no terminal its console asks `stty` twice for a size; the sizes given are
        // the ones it falls back to then. Each of those starts cost more than the answer itself.
        .environment = {{QStringLiteral("XDEBUG_MODE"), QStringLiteral("off")},
                        {QStringLiteral("COLUMNS"), QStringLiteral("80")},
                        {QStringLiteral("LINES"), QStringLiteral("50")}},
        .timeout = 10,
        .outputLimit = 2'000'000,
    };
    if (phpDirectory) {
        // Composer's own launcher looks for php on PATH: the default PHP's folder comes first.
        const QByteArray inherited = qgetenv("PATH");
        request.environment[QStringLiteral("PATH")] =
            *phpDirectory + u':' +
            (inherited.isEmpty() ? QStringLiteral("/usr/bin:/bin") : QString::fromLocal8Bit(inherited));
    }
    const ProcessResult result = co_await runProgram(std::move(request), cancel);
    result.requireSuccess();
    static const QRegularExpression line(QStringLiteral(
        "(?m)^Composer(?: "
        "version)?\\s+(v?\\d+\\.\\d+\\.\\d+(?:-[A-Za-z0-9.-]+)?(?:\\+[A-Za-z0-9.-]+)?)(?:\\s|$)"));
    const QRegularExpressionMatch match = line.match(result.stdout);
    if (!match.hasMatch()) {
        co_return std::nullopt;
    }
    const std::optional<Version> version = Version::parse(match.captured(1));
    co_return version ? std::optional<QString>(version->description) : std::nullopt;
}

} // namespace kiv::ComposerUpdates
