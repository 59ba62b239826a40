#include "core/services/objectstorage/ObjectStorageClientManager.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cerrno>

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QUuid>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/StagingFolder.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SystemError.h"
#include "core/services/instances/ServicePrivateFile.h"
#include "core/services/registry/ServiceManager.h"
#include "platform/host/HostPlatform.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace {

QString quoted(const QString &text)
{
    QString inner = text;
    inner.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + inner + u'\'';
}

} // namespace

ObjectStorageClientManager::ObjectStorageClientManager(ServiceManager *services,
                                                       ObjectStorageClientSource *source,
                                                       ObjectStorageClientRelease release, QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_source(source)
    , m_release(std::move(release))
    , m_root(services->root())
{}

void ObjectStorageClientManager::setOperation(bool busy, QString operation)
{
    if (m_isBusy == busy && m_operation == operation) {
        return;
    }
    m_isBusy = busy;
    m_operation = std::move(operation);
    Q_EMIT changed();
}

QCoro::Task<> ObjectStorageClientManager::install(CancellationToken cancel)
{
    if (m_isBusy) {
        throw KIVError(QStringLiteral("The storage client is already being prepared."));
    }
    setOperation(true, QStringLiteral("Checking the official MinIO Client release…"));
    QPointer<ObjectStorageClientManager> self(this);
    std::exception_ptr failure;
    try {
        co_await installRelease(cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        setOperation(false, QString());
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

namespace {

/// The release's program for this computer: its tag, size, address and digest, once the address
/// is the official download host's and the digest one of the pinned ones.
struct ClientAsset
{
    QString tag;
    qint64 size = 0;
    QUrl url;
    QString digest;
};

ClientAsset releaseAsset(const QByteArray &feed, const ObjectStorageClientRelease &source)
{
    const nlohmann::json release = nlohmann::json::parse(feed.constData(), feed.constData() + feed.size());
    const QString tag = release.at("tag_name").get<QString>();
    static const QRegularExpression tagPattern(QStringLiteral("^RELEASE\\.[0-9TZ-]{20}$"));
    if (!tagPattern.match(tag).hasMatch() || tag.endsWith(u'\n')) {
        throw KIVError(QStringLiteral("The MinIO Client release identifier is invalid."));
    }
    const QString host =
        HostPlatform::current().architecture == u"arm64" ? u"linux-arm64"_s : u"linux-amd64"_s;
    const QString assetName = u"mc."_s + host + u'.' + tag;
    const QString unavailable =
        QStringLiteral("No checksum-verified MinIO Client binary is available for this computer.");
    std::optional<nlohmann::json> asset;
    for (const nlohmann::json &candidate : release.at("assets")) {
        if (candidate.at("name").get<QString>() == assetName) {
            asset = candidate;
            break;
        }
    }
    if (!asset) {
        throw KIVError(unavailable);
    }
    const qint64 size = asset->at("size").get<qint64>();
    const QUrl url(asset->at("browser_download_url").get<QString>());
    static const QRegularExpression digestPattern(QStringLiteral("^sha256:[a-f0-9]{64}$"));
    const QString digest = asset->contains("digest") && (*asset)["digest"].is_string()
                               ? (*asset)["digest"].get<QString>()
                               : QString();
    if (size < 1 || size > 99'999'999 || url.scheme() != u"https" || url.host() != source.downloadHost ||
        !url.path().startsWith(u"/minio/mc/releases/download/"_s) ||
        !digestPattern.match(digest).hasMatch() || digest.endsWith(u'\n') ||
        !source.pinnedDigests.contains(digest.mid(7))) {
        throw KIVError(unavailable);
    }
    return {tag, size, url, digest};
}

} // namespace

QCoro::Task<> ObjectStorageClientManager::installRelease(CancellationToken cancel)
{
    QPointer<ObjectStorageClientManager> self(this);
    const ObjectStorageClientSource::Response feed =
        co_await m_source->fetch(m_release.feedURL(), 1'999'999, "KIV-Linux", 30, cancel);
    if (!self) {
        throw CancellationError();
    }
    if (feed.statusCode != 200) {
        throw KIVError(QStringLiteral("The official MinIO Client release catalog is unavailable."));
    }
    const ClientAsset asset = releaseAsset(feed.body, m_release);
    const QString &tag = asset.tag;
    const qint64 size = asset.size;
    const QUrl &url = asset.url;
    const QString &digest = asset.digest;

    const QString folder = KIVPaths::ensureDirectory(m_root.tools() + u"/minio-client/"_s + tag);
    const QString program = folder + u"/mc"_s;
    if (!entryExists(program)) {
        setOperation(true, QStringLiteral("Downloading MinIO Client…"));
        const ObjectStorageClientSource::Response download =
            co_await m_source->fetch(url, size, {}, 300, cancel);
        if (!self) {
            throw CancellationError();
        }
        if (download.statusCode != 200) {
            throw KIVError(QStringLiteral("The MinIO Client download failed."));
        }
        const QString mismatch =
            QStringLiteral("The MinIO Client download checksum did not match. Nothing was installed.");
        if (download.body.size() != size || Sha256::hexDigest(download.body) != digest.mid(7)) {
            throw KIVError(mismatch);
        }
        cancel.throwIfCancelled();
        StagingFolder stage(folder, QStringLiteral(".mc-"));
        const QString candidate = stage.filePath(QStringLiteral("mc"));
        // Written executable for the owner only; nothing else may run or change it.
        FileCommit::writeAtomically(candidate, download.body, 0700);
        ProcessRunner::Request probe;
        probe.executable = candidate;
        probe.arguments = {QStringLiteral("--version")};
        probe.timeout = 15;
        probe.outputLimit = 2'000'000;
        const ProcessResult result = co_await ProcessRunner::run(std::move(probe), cancel);
        result.requireSuccess();
        if (!result.stdout.contains(tag)) {
            throw KIVError(QStringLiteral("The storage client did not report the expected release."));
        }
        cancel.throwIfCancelled();
        FileCommit::renameNoReplace(candidate, program);
    }
    activate(program);
}

void ObjectStorageClientManager::activate(const QString &program) const
{
    const QString bin = KIVPaths::ensureDirectory(m_root.bin());
    const QString launcher = bin + u"/mc"_s;
    if (QFileInfo::exists(launcher)) {
        const QString clients = QFileInfo(m_root.tools() + u"/minio-client"_s).canonicalFilePath();
        const QString resolved = QFileInfo(launcher).canonicalFilePath();
        if (!QFileInfo(launcher).isSymLink() || clients.isEmpty() || !resolved.startsWith(clients + u'/')) {
            throw KIVError(
                QStringLiteral("A different program already uses KIV's mc path. It was preserved."));
        }
    }
    const QString temporary = bin + u"/.mc-link-"_s + StoredJson::uuid(QUuid::createUuid());
    if (::symlink(QFile::encodeName(program).constData(), QFile::encodeName(temporary).constData()) != 0) {
        throwSystemError(errno, temporary);
    }
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(launcher).constData()) != 0) {
        ::unlink(QFile::encodeName(temporary).constData());
        throw KIVError(QStringLiteral("The MinIO Client launcher could not be activated."));
    }
}

std::optional<QString> ObjectStorageClientManager::executable() const
{
    const QString launcher = QFileInfo(m_root.bin() + QStringLiteral("/mc")).canonicalFilePath();
    const QString clients = QFileInfo(m_root.tools() + QStringLiteral("/minio-client")).canonicalFilePath();
    if (launcher.isEmpty() || clients.isEmpty() || !launcher.startsWith(clients + u'/') ||
        !KIVPaths::isExecutableFile(launcher)) {
        return std::nullopt;
    }
    return launcher;
}

QString ObjectStorageClientManager::prepareConfiguration(const ServiceInstance &instance) const
{
    const bool storage = instance.kind == ServiceKind::minio || instance.kind == ServiceKind::rustfs;
    const auto &instances = m_services->instances();
    if (!storage || std::find(instances.begin(), instances.end(), instance) == instances.end()) {
        throw KIVError(QStringLiteral("Choose a current KIV object-storage instance."));
    }
    const auto values = m_services->connectionValues(instance);
    const auto username = values.find(QStringLiteral("username"));
    const auto password = values.find(QStringLiteral("password"));
    if (username == values.end() || password == values.end() ||
        password->second.startsWith(QStringLiteral("Unavailable"))) {
        throw KIVError(QStringLiteral("This storage instance's credentials are unavailable."));
    }
    const QString folder =
        KIVPaths::ensureDirectory(m_root.serviceFolder(instance.id) + QStringLiteral("/mc"));
    const nlohmann::json alias{{"url", m_services->connectionURL(instance)},
                               {"accessKey", username->second},
                               {"secretKey", password->second},
                               {"api", "S3v4"},
                               {"path", "on"}};
    const nlohmann::json configuration{{"version", "10"}, {"aliases", {{"kiv", alias}, {"marlo", alias}}}};
    // The secret key is in this file: it is owner-only from its first byte, never chmodded later.
    ServicePrivateFile::write(
        folder + QStringLiteral("/config.json"), StoredJson::encode(configuration),
        QStringLiteral("This storage instance's client configuration was replaced by a link or another file. "
                       "KIV left it untouched."),
        QStringLiteral("This storage instance's client configuration changed while it was being saved. Open "
                       "the client again."));
    if (instance.tlsEnabled) {
        const QString authorities = KIVPaths::ensureDirectory(folder + QStringLiteral("/certs/CAs"));
        const QByteArray authority =
            BoundedFile::read(m_root.certificateAuthority() + QStringLiteral("/rootCA.pem"), 100'000);
        FileCommit::writeAtomically(authorities + QStringLiteral("/kiv.pem"), authority, 0600);
    }
    return folder;
}

QString ObjectStorageClientManager::terminalCommand(const ServiceInstance &instance) const
{
    const std::optional<QString> client = executable();
    if (!client) {
        throw KIVError(QStringLiteral("Install MinIO Client first."));
    }
    const QString configuration = prepareConfiguration(instance);
    const QString folder = KIVPaths::ensureDirectory(m_root.terminal());
    const QString script = QStringLiteral("#!/bin/bash\nexport MC_CONFIG_DIR=") + quoted(configuration) +
                           QStringLiteral("\nexport PATH=") + quoted(parentPath(*client)) +
                           QStringLiteral(":$PATH\nprintf '%s\\n' 'KIV storage client: use mc ls kiv or mc "
                                          "--help.'\nexec /bin/bash -i");
    const QString path =
        folder + QStringLiteral("/storage-") + StoredJson::uuid(instance.id) + QStringLiteral(".command");
    FileCommit::writeAtomically(path, script.toUtf8(), 0700);
    return path;
}

} // namespace kiv
