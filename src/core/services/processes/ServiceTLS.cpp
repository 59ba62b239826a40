#include "core/services/processes/ServiceTLS.h"

#include <sys/stat.h>

#include <cerrno>

#include <QFile>
#include <QSslCertificate>
#include <QStringDecoder>

#include "core/certificates/LocalCertificateAuthority.h"
#include "core/foundation/BoundedFile.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/StagingFolder.h"
#include "core/foundation/SystemError.h"

namespace kiv::ServiceTLS {

namespace {

QString certificateFolder(const ServiceInstance &instance, const DataRoot &root)
{
    return root.serviceFolder(instance.id) + QStringLiteral("/certificates");
}

bool isRustFS(const ServiceInstance &instance)
{
    return instance.kind == ServiceKind::rustfs;
}

} // namespace

QString certificatePath(const ServiceInstance &instance, const DataRoot &root)
{
    return certificateFolder(instance, root) +
           (isRustFS(instance) ? QStringLiteral("/rustfs_cert.pem") : QStringLiteral("/public.crt"));
}

QString keyPath(const ServiceInstance &instance, const DataRoot &root)
{
    return certificateFolder(instance, root) +
           (isRustFS(instance) ? QStringLiteral("/rustfs_key.pem") : QStringLiteral("/private.key"));
}

QString directory(const ServiceInstance &instance, const DataRoot &root, bool enabled)
{
    return enabled ? certificateFolder(instance, root)
                   : root.serviceFolder(instance.id) + QStringLiteral("/no-certificates");
}

void requireCertificate(const QByteArray &pem)
{
    const QString invalid =
        QStringLiteral("KIV's local certificate authority is invalid. Create a new local certificate first.");
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(pem);
    const QString begin = QStringLiteral("-----BEGIN CERTIFICATE-----");
    const QString end = QStringLiteral("-----END CERTIFICATE-----");
    const qsizetype start = text.indexOf(begin);
    const qsizetype stop = start < 0 ? -1 : text.indexOf(end, start + begin.size());
    if (pem.size() >= 100'000 || decoder.hasError() || stop < 0) {
        throw KIVError(invalid);
    }
    const QByteArray der =
        QByteArray::fromBase64(text.mid(start + begin.size(), stop - start - begin.size()).toLatin1());
    if (QSslCertificate(der, QSsl::Der).isNull()) {
        throw KIVError(invalid);
    }
}

void validate(const ServiceInstance &instance, const DataRoot &root)
{
    if (!entryExists(keyPath(instance, root))) {
        throw KIVError(
            QStringLiteral("The storage HTTPS key is missing. Turn HTTPS off and on again to replace it."));
    }
    requireCertificate(BoundedFile::read(certificatePath(instance, root), 100'000));
}

QCoro::Task<> prepare(ServiceInstance instance, DataRoot root, CancellationToken cancel)
{
    const std::optional<QString> tool = KIVPaths::executable(QStringLiteral("mkcert"));
    if ((instance.kind != ServiceKind::minio && instance.kind != ServiceKind::rustfs) || !tool) {
        throw KIVError(QStringLiteral("Install mkcert in Tools to secure local object storage."));
    }
    const QString folder = KIVPaths::ensureDirectory(certificateFolder(instance, root));
    StagingFolder stage(folder, QStringLiteral(".prepare-"));
    const QString certificate = stage.filePath(QStringLiteral("certificate.pem"));
    const QString key = stage.filePath(QStringLiteral("key.pem"));
    LocalCertificateAuthority::Issue issue{
        *tool,
        {QStringLiteral("localhost"), QStringLiteral("127.0.0.1"), QStringLiteral("::1")},
        certificate,
        key};
    co_await LocalCertificateAuthority::issue(root, std::move(issue), cancel);
    const std::pair<QString, QString> moves[] = {{certificate, certificatePath(instance, root)},
                                                 {key, keyPath(instance, root)}};
    for (const auto &[from, to] : moves) {
        if (::chmod(QFile::encodeName(from).constData(), 0600) != 0) {
            throwSystemError(errno, from);
        }
        if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
            throw KIVError(QStringLiteral("The local storage certificate could not be saved."));
        }
    }
    validate(instance, root);
}

} // namespace kiv::ServiceTLS
