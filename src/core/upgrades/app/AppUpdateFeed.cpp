#include "core/upgrades/app/AppUpdateFeed.h"

#include <QRegularExpression>
#include <QUrl>
#include <QXmlStreamReader>

#include "core/foundation/KIVError.h"
#include "core/packages/trust/SignedCatalogue.h"

namespace kiv::AppUpdateFeed {

namespace {

[[noreturn]] void refuse(const QString &detail)
{
    throw KIVError(QStringLiteral("The update feed is not valid: ") + detail);
}

std::uint64_t parseLength(const QString &text)
{
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok);
    if (!ok || text.isEmpty() || !text.front().isDigit()) {
        refuse(QStringLiteral("an archive length is not a number."));
    }
    return value;
}

AppUpdateItem readItem(QXmlStreamReader &reader)
{
    AppUpdateItem item;
    item.installationType = QStringLiteral("application");
    while (reader.readNextStartElement()) {
        const QStringView name = reader.name();
        if (name == QLatin1String("version")) {
            item.displayVersion = reader.readElementText();
        } else if (name == QLatin1String("build")) {
            item.buildVersion = reader.readElementText();
        } else if (name == QLatin1String("installationType")) {
            item.installationType = reader.readElementText();
        } else if (name == QLatin1String("informationOnly")) {
            item.informationOnly = true;
            reader.skipCurrentElement();
        } else if (name == QLatin1String("archive")) {
            const QXmlStreamAttributes attributes = reader.attributes();
            if (attributes.hasAttribute(QLatin1String("url"))) {
                item.archiveURL = attributes.value(QLatin1String("url")).toString();
            }
            item.length = parseLength(attributes.value(QLatin1String("length")).toString());
            item.signature = QByteArray::fromBase64(attributes.value(QLatin1String("signature")).toLatin1(),
                                                    QByteArray::AbortOnBase64DecodingErrors);
            reader.skipCurrentElement();
        } else {
            reader.skipCurrentElement();
        }
    }
    return item;
}

} // namespace

std::vector<AppUpdateItem> parse(const QByteArray &document)
{
    QXmlStreamReader reader(document);
    std::vector<AppUpdateItem> items;
    if (!reader.readNextStartElement() || reader.name() != QLatin1String("feed")) {
        refuse(QStringLiteral("it has no feed element."));
    }
    while (reader.readNextStartElement()) {
        if (reader.name() == QLatin1String("item")) {
            items.push_back(readItem(reader));
        } else {
            reader.skipCurrentElement();
        }
    }
    if (reader.hasError()) {
        refuse(reader.errorString() + QLatin1Char('.'));
    }
    return items;
}

std::optional<QString> archiveDigest(const AppUpdateItem &item)
{
    if (!item.archiveURL) {
        return std::nullopt;
    }
    static const QRegularExpression pattern(QStringLiteral("/([a-f0-9]{64})/KIV\\.dmg$"));
    const QRegularExpressionMatch match = pattern.match(QUrl(*item.archiveURL).path(QUrl::FullyEncoded));
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return match.captured(1);
}

QByteArray signedStatement(const AppUpdateItem &item)
{
    return QByteArrayLiteral("KIV app archive\n") + item.displayVersion.toUtf8() + '\n' +
           item.buildVersion.toUtf8() + '\n' + archiveDigest(item).value_or(QString()).toLatin1() + '\n' +
           QByteArray::number(static_cast<qulonglong>(item.length)) + '\n';
}

bool hasValidSignature(const AppUpdateItem &item, const QByteArray &publicKey)
{
    if (!archiveDigest(item) || item.signature.isEmpty()) {
        return false;
    }
    return SignedCatalogue::isValidEd25519Signature(signedStatement(item), item.signature, publicKey);
}

} // namespace kiv::AppUpdateFeed
