#pragma once

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/services/instances/ServiceInstance.h"

namespace kiv {

/// HTTPS of the object stores: a certificate for localhost, 127.0.0.1 and ::1 issued by KIV's
/// local certificate authority (mkcert's CAROOT under the data root), kept in the instance's
/// `certificates/` folder.
namespace ServiceTLS {

/// "public.crt" for MinIO (and every other kind), "rustfs_cert.pem" for RustFS.
QString certificatePath(const ServiceInstance &instance, const DataRoot &root);
/// "private.key" for MinIO (and every other kind), "rustfs_key.pem" for RustFS.
QString keyPath(const ServiceInstance &instance, const DataRoot &root);
/// The folder handed to the server: `certificates` when HTTPS is on, else the never-created
/// `no-certificates`.
QString directory(const ServiceInstance &instance, const DataRoot &root, bool enabled);

/// Throws KIVError unless `pem` holds one DER certificate between PEM markers (under 100,000
/// bytes of UTF-8).
void requireCertificate(const QByteArray &pem);
/// Checks that the key exists and the certificate parses. Throws KIVError or the read error.
void validate(const ServiceInstance &instance, const DataRoot &root);
/// Issues a new certificate and key with mkcert in a staging folder and moves them into place.
QCoro::Task<> prepare(ServiceInstance instance, DataRoot root, CancellationToken cancel = {});

} // namespace ServiceTLS
} // namespace kiv
