#pragma once

#include <optional>

#include <QByteArray>
#include <QByteArrayView>

namespace kiv {

/// The certificate files KIV's tools write: PEM text around one certificate.
namespace CertificatePem {

/// The DER bytes of the first certificate in `pem`; none when the text is not UTF-8, holds no
/// whole certificate block or its body is not base64.
std::optional<QByteArray> derOf(QByteArrayView pem);

} // namespace CertificatePem

} // namespace kiv
