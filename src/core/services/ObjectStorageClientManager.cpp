#include "core/services/ObjectStorageClientManager.h"

#include <nlohmann/json.hpp>

#include <QFileInfo>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/StoredJson.h"
#include "core/services/ServiceManager.h"
#include "core/services/ServicePrivateFile.h"

namespace kiv {

namespace {

QString quoted(const QString &text)
{
    QString inner = text;
    inner.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + inner + u'\'';
}

} // namespace

ObjectStorageClientManager::ObjectStorageClientManager(ServiceManager *services, QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_root(services->root())
{}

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
    ServicePrivateFile::write(folder + QStringLiteral("/config.json"), StoredJson::encode(configuration));
    if (instance.tlsEnabled) {
        const QString authorities = KIVPaths::ensureDirectory(folder + QStringLiteral("/certs/CAs"));
        const QByteArray authority =
            BoundedFile::read(m_root.certificateAuthority() + QStringLiteral("/rootCA.pem"), 100'000);
        FileCommit::writeAtomically(authorities + QStringLiteral("/kiv.pem"), authority, 0644);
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
