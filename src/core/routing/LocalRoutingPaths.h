#pragma once

#include <QString>
#include <QUuid>

namespace kiv {

class DataRoot;

/// The files of local routing under `<root>/routing`, and the imported site certificates the
/// gateway points to. Building a path touches nothing on disk.
namespace LocalRoutingPaths {

/// `<root>/routing`.
QString folder(const DataRoot &root);
/// `gateway.json`, the gateway document in force.
QString gatewayDocument(const DataRoot &root);
/// `gateway-<UUID>.json`, the candidate document of one update.
QString candidateDocument(const DataRoot &root, const QUuid &candidate);
/// `gateway.log`, the gateway's output.
QString gatewayLog(const DataRoot &root);
/// `certificate.pem` and `key.pem`, the shared certificate made for the sites' names.
QString certificate(const DataRoot &root);
QString key(const DataRoot &root);
/// The gateway's own data and configuration folders.
QString gatewayData(const DataRoot &root);
QString gatewayConfig(const DataRoot &root);
/// `admin.sock` in the routing folder, used only while no private admin folder exists.
QString fallbackAdminSocket(const DataRoot &root);

/// `<root>/certificates/<UUID>/certificate.pem` and `key.pem`, a site's imported certificate.
QString siteCertificate(const DataRoot &root, const QUuid &site);
QString siteKey(const DataRoot &root, const QUuid &site);

/// The upper-case text form every file name and tag uses for a UUID.
QString uuidText(const QUuid &uuid);

} // namespace LocalRoutingPaths
} // namespace kiv
