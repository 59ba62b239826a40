#include "core/services/engines/ServiceRuntimeVersion.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/RunCompletion.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/TaskLaunch.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace ServiceRuntimeVersion {

namespace {

struct Probe
{
    QStringList arguments;
    const char *pattern;
};

Probe probeOf(ServiceKind kind)
{
    const QStringList version = {u"--version"_s};
    switch (kind) {
    case ServiceKind::mysql:
    case ServiceKind::mariaDB:
        return {version, R"((?:Ver|Distrib)\s+([0-9]+\.[0-9]+(?:\.[0-9]+)?))"};
    case ServiceKind::postgresql:
        return {version, R"(PostgreSQL\)?\s+([0-9]+\.[0-9]+(?:\.[0-9]+)?))"};
    case ServiceKind::mongodb:
        return {version, R"(db version\s+v?([0-9]+\.[0-9]+(?:\.[0-9]+)?))"};
    case ServiceKind::redis:
    case ServiceKind::valkey:
        return {version, R"((?:Redis|Valkey) server v=([0-9]+\.[0-9]+(?:\.[0-9]+)?))"};
    case ServiceKind::memcached:
        return {version, R"(memcached\s+([0-9]+\.[0-9]+(?:\.[0-9]+)?))"};
    case ServiceKind::meilisearch:
        return {version,
                R"(meilisearch\s+(?:v|version\s+)?([0-9]+\.[0-9]+(?:\.[0-9]+)?(?:-[A-Za-z0-9.-]+)?))"};
    case ServiceKind::typesense:
        return {version, R"(Typesense\s+v?([0-9]+\.[0-9]+(?:\.[0-9]+)?(?:-[A-Za-z0-9.-]+)?))"};
    case ServiceKind::mailpit:
        return {{u"version"_s, u"--no-release-check"_s},
                R"(mailpit\s+(?:v|version\s+)?([0-9]+\.[0-9]+(?:\.[0-9]+)?(?:-[A-Za-z0-9.-]+)?))"};
    case ServiceKind::minio:
        return {version, R"(minio\s+version\s+(RELEASE\.[0-9TZ:-]+))"};
    case ServiceKind::rustfs:
        break;
    }
    return {version, R"(rustfs\s+(?:v|version\s+)?([0-9]+\.[0-9]+(?:\.[0-9]+)?(?:-[A-Za-z0-9.-]+)?))"};
}

} // namespace

std::optional<Identity> identity(const QString &path)
{
    struct stat status = {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
        return std::nullopt;
    }
    const qint64 milliseconds =
        static_cast<qint64>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1'000'000;
    Identity found{.bytes = static_cast<std::uint64_t>(status.st_size),
                   .modified = QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC),
                   .inode = static_cast<std::uint64_t>(status.st_ino)};
    return found;
}

std::optional<QString> parse(const QString &output, ServiceKind kind)
{
    const QRegularExpression pattern(QString::fromLatin1(probeOf(kind).pattern),
                                     QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(output);
    if (!match.hasMatch() || match.captured(1).isEmpty()) {
        return std::nullopt;
    }
    return match.captured(1);
}

QCoro::Task<std::optional<QString>> probe(ServiceKind kind, QString executable, double timeout)
{
    ProcessRunner::Request request{.executable = executable,
                                   .arguments = probeOf(kind).arguments,
                                   .timeout = timeout,
                                   .outputLimit = 2'000'000};
    const ProcessResult result = co_await ProcessRunner::run(std::move(request), {});
    co_return parse(result.stdout + u'\n' + result.stderr, kind);
}

std::optional<QString> receiptVersion(ServiceKind kind, const QString &resolvedExecutable,
                                      const Identity &identity)
{
    const QString folder = QFileInfo(resolvedExecutable).absolutePath();
    for (const QString &candidate : {folder, parentPath(folder)}) {
        try {
            const nlohmann::json receipt =
                StoredJson::decode(BoundedFile::read(candidate + u"/marlo-runtime.json"_s, 65'536), {});
            const nlohmann::json &recorded = receipt.at("identity");
            const bool sameFile =
                receipt.at("kind").get<QString>() == rawValue(kind) &&
                recorded.at("bytes").get<std::uint64_t>() == identity.bytes &&
                recorded.at("inode").get<std::uint64_t>() == identity.inode &&
                StoredJson::dateFrom(recorded.at("modified").get<double>()) == identity.modified &&
                standardizedPath(candidate + u'/' + receipt.at("executable").get<QString>()) ==
                    standardizedPath(resolvedExecutable);
            if (sameFile) {
                return receipt.at("version").get<QString>();
            }
        } catch (const std::exception &) {
            // Absent, unreadable or foreign receipts are simply no match.
        }
    }
    return std::nullopt;
}

} // namespace ServiceRuntimeVersion

struct ServiceRuntimeVersionCache::Entry
{
    std::optional<QString> version;
    std::shared_ptr<RunCompletion> done = std::make_shared<RunCompletion>();
};

ServiceRuntimeVersionCache::ServiceRuntimeVersionCache() = default;
ServiceRuntimeVersionCache::~ServiceRuntimeVersionCache() = default;

QCoro::Task<std::optional<QString>> ServiceRuntimeVersionCache::version(ServiceKind kind, QString executable)
{
    const QString resolved = QFileInfo(executable).canonicalFilePath();
    if (resolved.isEmpty()) {
        co_return std::nullopt;
    }
    const std::optional<ServiceRuntimeVersion::Identity> identity = ServiceRuntimeVersion::identity(resolved);
    if (!identity) {
        co_return std::nullopt;
    }
    const Key key{kind, resolved, identity->bytes, identity->modified.toMSecsSinceEpoch(), identity->inode};
    std::shared_ptr<Entry> entry;
    if (const auto found = m_entries.find(key); found != m_entries.end()) {
        entry = found->second;
    } else {
        // Answers for an earlier state of the same file are stale now.
        std::erase_if(m_entries, [&](const auto &item) {
            return std::get<0>(item.first) == kind && std::get<1>(item.first) == resolved;
        });
        entry = std::make_shared<Entry>();
        m_entries[key] = entry;
        ++m_probesStarted;
        launchLogged(entry->done.get(), fill(entry, kind, resolved, *identity));
    }
    const std::shared_ptr<RunCompletion> done = entry->done;
    co_await done->wait();
    // A copy: QCoro moves from whatever `co_return` names, and the entry answers later callers too.
    std::optional<QString> answer = entry->version;
    co_return answer;
}

QCoro::Task<> ServiceRuntimeVersionCache::fill(std::shared_ptr<Entry> entry, ServiceKind kind,
                                               QString executable, ServiceRuntimeVersion::Identity identity)
{
    entry->version = ServiceRuntimeVersion::receiptVersion(kind, executable, identity);
    if (!entry->version) {
        try {
            entry->version = co_await ServiceRuntimeVersion::probe(kind, executable, 5);
        } catch (const std::exception &) {
            entry->version.reset();
        }
    }
    entry->done->finish();
}

} // namespace kiv
