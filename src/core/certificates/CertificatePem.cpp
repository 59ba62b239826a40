#include "core/certificates/CertificatePem.h"

#include <QString>
#include <QStringDecoder>

namespace kiv::CertificatePem {

std::optional<QByteArray> derOf(QByteArrayView pem)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(pem);
    const QString begin = QStringLiteral("-----BEGIN CERTIFICATE-----");
    const qsizetype start = text.indexOf(begin);
    const qsizetype stop = text.indexOf(QStringLiteral("-----END CERTIFICATE-----"));
    if (decoder.hasError() || start < 0 || stop < start + begin.size()) {
        return std::nullopt;
    }
    QByteArray base64;
    for (const QChar character : QStringView(text).mid(start + begin.size(), stop - start - begin.size())) {
        const char16_t unit = character.unicode();
        if ((unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z') ||
            (unit >= u'0' && unit <= u'9') || unit == u'+' || unit == u'/' || unit == u'=') {
            base64.append(char(unit));
        }
    }
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        return std::nullopt;
    }
    return decoded.decoded;
}

} // namespace kiv::CertificatePem
