#include "core/runtimes/ComposerUpdates.h"

#include <sys/stat.h>

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include "core/foundation/AsciiText.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"

namespace kiv::ComposerUpdates {

namespace {

constexpr qint64 largestNumber = 1'000'000;

std::optional<qint64> wholeNumber(const QString &text)
{
    if (!isAsciiDigits(QStringView(text).mid(text.startsWith(u'+') || text.startsWith(u'-') ? 1 : 0))) {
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

bool isIdentifierCharacter(QChar c)
{
    return isAsciiDigit(c) || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'.' || c == u'-';
}

/// Where a version "1.2.3", "1.2.3-RC1+build" starting at `at` ends, or nothing. With
/// `plainNumbers` a number has no leading zero. Read by hand: Composer's version is read at every
/// launch, and a pattern's compiled code would stay resident for it.
std::optional<qsizetype> versionEnd(QStringView text, qsizetype at, bool plainNumbers)
{
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (at == text.size() || text[at] != u'.') {
                return std::nullopt;
            }
            ++at;
        }
        const qsizetype start = at;
        while (at < text.size() && isAsciiDigit(text[at])) {
            ++at;
        }
        if (at == start || (plainNumbers && text[start] == u'0' && at - start > 1)) {
            return std::nullopt;
        }
    }
    for (const QChar mark : {u'-', u'+'}) {
        if (at < text.size() && text[at] == mark) {
            const qsizetype start = ++at;
            while (at < text.size() && isIdentifierCharacter(text[at])) {
                ++at;
            }
            if (at == start) {
                return std::nullopt;
            }
        }
    }
    return at;
}

/// A line "Composer version 2.5.5 2023-04-24 ..." or "Composer 2.5.5" at `line`: the version,
/// followed by a space or the end.
std::optional<QString> versionOnLine(const QString &output, qsizetype line)
{
    const QStringView text(output);
    if (!text.mid(line).startsWith(u"Composer")) {
        return std::nullopt;
    }
    qsizetype at = line + 8;
    if (text.mid(at).startsWith(u" version")) {
        at += 8;
    }
    const qsizetype spaces = at;
    while (at < text.size() && isAsciiSpace(text[at])) {
        ++at;
    }
    if (at == spaces) {
        return std::nullopt;
    }
    const qsizetype start = at;
    if (at < text.size() && text[at] == u'v') {
        ++at;
    }
    const std::optional<qsizetype> end = versionEnd(text, at, false);
    if (!end || (*end < text.size() && !isAsciiSpace(text[*end]))) {
        return std::nullopt;
    }
    return output.mid(start, *end - start);
}

/// Where the line after the one at `line` starts, or -1.
qsizetype nextLine(const QString &output, qsizetype line)
{
    const qsizetype end = output.indexOf(u'\n', line);
    return end < 0 ? -1 : end + 1;
}

} // namespace

std::optional<Version> Version::parse(const QString &text)
{
    Version version;
    version.description = text.startsWith(u'v') ? text.mid(1) : text;
    if (versionEnd(version.description, 0, true) != version.description.size()) {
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
    std::optional<QString> found;
    for (qsizetype line = 0; !found && line >= 0; line = nextLine(result.stdout, line)) {
        found = versionOnLine(result.stdout, line);
    }
    if (!found) {
        co_return std::nullopt;
    }
    const std::optional<Version> version = Version::parse(*found);
    co_return version ? std::optional<QString>(version->description) : std::nullopt;
}

} // namespace kiv::ComposerUpdates
