#include "core/phpbuild/PHPSourceResolution.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessResult.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SystemError.h"
#include "core/packages/transfer/RuntimeHTTPDownload.h"
#include "core/phpbuild/CompilerEnvironment.h"
#include "core/phpbuild/PHPBuildArchive.h"
#include "core/software/PHPRuntimeVersion.h"

namespace kiv {

void to_json(nlohmann::json &json, const SourceIdentity &identity)
{
    json = nlohmann::json{{"channel", identity.channel},
                          {"metadataURL", identity.metadataURL},
                          {"sha256", identity.sha256},
                          {"url", identity.url},
                          {"version", identity.version}};
}

void from_json(const nlohmann::json &json, SourceIdentity &identity)
{
    identity.version = json.at("version").get<QString>();
    identity.channel = json.at("channel").get<QString>();
    identity.url = json.at("url").get<QString>();
    identity.sha256 = json.at("sha256").get<QString>();
    identity.metadataURL = json.at("metadataURL").get<QString>();
}

namespace PHPSourceResolution {

namespace {

const QString untrustedUpstream = QStringLiteral("PHP downloads must come from the trusted upstream.");

bool isWebsite(const QUrl &url, const PHPBuildHosts &hosts)
{
    const QString host = url.host(QUrl::FullyEncoded);
    return hosts.allows(url) && (host == hosts.phpWebsite || host == hosts.phpDomain);
}

bool hasWhiteSpace(const QString &path)
{
    return std::any_of(path.begin(), path.end(), [](QChar c) { return c.isSpace(); });
}

} // namespace

SourceIdentity previewSource(const QString &version, const QString &html, const PHPBuildHosts &hosts)
{
    const std::optional<PHPRuntimeVersion> parsed = PHPRuntimeVersion::parse(version);
    if (html.toUtf8().size() > 4'000'000 || !parsed || !parsed->isPrerelease()) {
        throw KIVError(QStringLiteral("Invalid PHP preview source metadata."));
    }
    const QRegularExpression item(QStringLiteral("<li\\b[^>]*>(.*?)</li>"),
                                  QRegularExpression::CaseInsensitiveOption |
                                      QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpression link(QStringLiteral("href=[\"'](https://") +
                                  QRegularExpression::escape(hosts.phpPreviews) +
                                  QStringLiteral("/~[A-Za-z0-9_-]+/php-") +
                                  QRegularExpression::escape(version) + QStringLiteral("\\.tar\\.xz)[\"']"));
    const QRegularExpression digest(
        QStringLiteral("(?:class=[\"']sha256[\"'][^>]*>\\s*|data-copy-text=[\"'])([a-f0-9]{64})"));
    std::set<QString> found;
    std::optional<SourceIdentity> candidate;
    const QString page =
        QStringLiteral("https://") + hosts.phpWebsite + QStringLiteral("/pre-release-builds.php");
    for (auto items = item.globalMatch(html); items.hasNext();) {
        const QString inner = items.next().captured(1);
        std::vector<QString> links;
        for (auto matches = link.globalMatch(inner); matches.hasNext();) {
            links.push_back(matches.next().captured(1));
        }
        if (links.empty()) {
            continue;
        }
        std::set<QString> digests;
        for (auto matches = digest.globalMatch(inner); matches.hasNext();) {
            digests.insert(matches.next().captured(1));
        }
        if (digests.size() != 1) {
            throw KIVError(QStringLiteral("PHP's preview archive has no unique official SHA-256 checksum."));
        }
        for (const QString &address : links) {
            const QUrl url(address);
            if (!hosts.allows(url)) {
                continue;
            }
            found.insert(url.toString() + QLatin1Char('|') + *digests.begin());
            candidate =
                SourceIdentity{version, QStringLiteral("preview"), url.toString(), *digests.begin(), page};
        }
    }
    if (found.size() != 1 || !candidate) {
        throw KIVError(
            QStringLiteral("PHP's official preview page no longer lists this exact source release."));
    }
    return *candidate;
}

QCoro::Task<SourceIdentity> officialSource(QString version, PHPBuildDownloads downloads,
                                           CancellationToken cancel)
{
    const std::optional<PHPRuntimeVersion> parsed = PHPRuntimeVersion::parse(version);
    if (!parsed) {
        throw KIVError(QStringLiteral("Invalid PHP source version."));
    }
    const PHPBuildHosts hosts = downloads.hosts;
    QUrl query(
        QStringLiteral("https://") + hosts.phpWebsite +
        (parsed->isPrerelease() ? QStringLiteral("/pre-release-builds.php") : QStringLiteral("/releases/")));
    if (!parsed->isPrerelease()) {
        query.setQuery(QStringLiteral("json&version=") + version);
    }
    if (!isWebsite(query, hosts)) {
        throw KIVError(untrustedUpstream);
    }
    RuntimeHTTPDownload::Request request{
        .url = query,
        .limit = parsed->isPrerelease() ? 4'000'000 : 1'000'000,
        .productName = QStringLiteral("PHP"),
        .configuration = downloads.network,
        .acceptsURL = [hosts](const QUrl &target) { return isWebsite(target, hosts); },
        .headers = PHPBuildDownload::requestHeaders(),
    };
    QByteArray answer;
    try {
        answer = co_await RuntimeHTTPDownload::data(std::move(request), 4, cancel);
    } catch (...) {
        cancel.rethrowUnlessCancelled(); // a transfer that failed while cancelled was cancelled
    }
    cancel.throwIfCancelled();
    if (parsed->isPrerelease()) {
        const QString text = QString::fromUtf8(answer);
        if (text.toUtf8() != answer) {
            throw KIVError(QStringLiteral("PHP's preview source metadata is invalid."));
        }
        co_return previewSource(version, text, hosts);
    }
    // Decoded whole first: every entry needs both keys, not only those before the match.
    const nlohmann::json release = nlohmann::json::parse(answer.toStdString());
    const QString reported = release.at("version").get<QString>();
    std::vector<std::pair<QString, QString>> sources;
    for (const nlohmann::json &entry : release.at("source")) {
        sources.emplace_back(entry.at("filename").get<QString>(), entry.at("sha256").get<QString>());
    }
    const QString expectedName = QStringLiteral("php-") + version + QStringLiteral(".tar.xz");
    static const QRegularExpression digestPattern(QStringLiteral("\\A[a-f0-9]{64}\\z"));
    const auto archive = std::find_if(sources.begin(), sources.end(), [&expectedName](const auto &source) {
        return source.first == expectedName;
    });
    if (reported != version || archive == sources.end() || !digestPattern.match(archive->second).hasMatch()) {
        throw KIVError(QStringLiteral("PHP's official source metadata does not match the selected version."));
    }
    co_return SourceIdentity{version, QStringLiteral("stable"),
                             QStringLiteral("https://") + hosts.phpWebsite +
                                 QStringLiteral("/distributions/") + expectedName,
                             archive->second, query.toString()};
}

QCoro::Task<PHPSourceKit> source(RuntimeInstallation runtime, QString directory, PHPBuildDownloads downloads,
                                 TrustedExtraction::BaselinePolicy policy, QString compilerLauncher,
                                 BuildProgress progress, CancellationToken cancel)
{
    const std::optional<PHPRuntimeVersion> parsed = PHPRuntimeVersion::parse(runtime.version);
    if (runtime.family != RuntimeFamily::php || !parsed || parsed->major != 8 || parsed->minor < 2 ||
        parsed->minor > 6 || (parsed->minor < 6 && parsed->isPrerelease())) {
        throw KIVError(QStringLiteral(
            "Managed extensions support PHP 8.2\u20138.6, including reviewed PHP 8.6 previews."));
    }
    if (hasWhiteSpace(directory)) {
        throw KIVError(QStringLiteral("PHP's build directory must not contain spaces."));
    }
    const EnvironmentMap environment = co_await CompilerEnvironment::make(compilerLauncher, cancel);
    ProcessRunner::Request probe{
        .executable = runtime.executablePath,
        .arguments = {QStringLiteral("-n"), QStringLiteral("-r"),
                      QStringLiteral(
                          "echo PHP_VERSION, '|', (int) PHP_ZTS, '|', (int) PHP_DEBUG, '|', PHP_INT_SIZE;")},
        .environment = environment,
        .timeout = 10,
        .outputLimit = 2'000'000,
    };
    const ProcessResult result = co_await ProcessRunner::run(std::move(probe), cancel);
    result.requireSuccess();
    const QStringList pieces = result.stdout.split(QLatin1Char('|'));
    if (pieces.size() != 4 || pieces[1] != QLatin1String("0") || pieces[2] != QLatin1String("0") ||
        pieces[3] != QLatin1String("8") || !result.stderr.isEmpty() ||
        !TrustedExtraction::acceptsBaseline(pieces[0], runtime.version, policy)) {
        throw KIVError(
            QStringLiteral("This installer needs the selected 64-bit, non-thread-safe release of PHP. "
                           "Refresh PHP versions before trying again."));
    }
    progress(QStringLiteral("Downloading PHP ") + runtime.version +
             QStringLiteral(" development sources\u2026"));
    const SourceIdentity identity = co_await officialSource(runtime.version, downloads, cancel);
    const QUrl url(identity.url);
    const QString archive =
        co_await PHPBuildDownload::download(url, identity.sha256, 40'000'000, downloads, cancel);
    co_await PHPBuildArchive::unpack(archive, directory, 512'000'000, cancel);

    const QString tree = directory + QStringLiteral("/php-") + runtime.version;
    const QString header = tree + QStringLiteral("/main/php_version.h");
    QFile file(header);
    if (!file.open(QIODevice::ReadOnly)) {
        throwSystemError(QFileInfo::exists(header) ? EACCES : ENOENT, header);
    }
    const QString text = QString::fromUtf8(file.readAll());
    const QFileInfo configure(tree + QStringLiteral("/configure"));
    if (!text.contains(QStringLiteral("#define PHP_VERSION \"") + runtime.version + QLatin1Char('"')) ||
        !configure.isFile() || !configure.isExecutable()) {
        throw KIVError(QStringLiteral("The downloaded PHP source tree is incomplete."));
    }
    co_return PHPSourceKit{.directory = tree,
                           .environment = environment,
                           .sdkPath = environment.at(QStringLiteral("SDKROOT")),
                           .sourceIdentity = identity};
}

} // namespace PHPSourceResolution
} // namespace kiv
