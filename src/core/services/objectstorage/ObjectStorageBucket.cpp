#include "core/services/objectstorage/ObjectStorageBucket.h"

#include <QStringDecoder>
#include <QXmlStreamReader>

#include "core/foundation/KIVError.h"

namespace kiv::S3BucketXML {

namespace {

constexpr qsizetype largestBody = 4'000'000;
constexpr qsizetype deepestNesting = 32;
constexpr qsizetype longestText = 4'096;
constexpr std::size_t mostBuckets = 10'001;

bool hasLineBreakOrNul(const QString &name)
{
    for (const char32_t point : name.toUcs4()) {
        if ((point >= 0x0A && point <= 0x0D) || point == 0x85 || point == 0x2028 || point == 0x2029 ||
            point == 0) {
            return true;
        }
    }
    return false;
}

std::optional<QDateTime> creationDate(const std::optional<QString> &text)
{
    if (!text) {
        return std::nullopt;
    }
    QDateTime date = QDateTime::fromString(*text, Qt::ISODateWithMs);
    if (!date.isValid()) {
        date = QDateTime::fromString(*text, Qt::ISODate);
    }
    if (!date.isValid()) {
        return std::nullopt;
    }
    return date.toUTC();
}

} // namespace

std::vector<ObjectStorageBucket> parse(const QByteArray &body)
{
    const QString unsupported = QStringLiteral("The storage service returned an unsupported XML response.");
    const QString unreadable = QStringLiteral("The storage bucket list could not be read.");
    if (body.size() > largestBody) {
        throw KIVError(unsupported);
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(body);
    const QString upper = text.toUpper();
    if (decoder.hasError() || upper.contains(QStringLiteral("<!DOCTYPE")) ||
        upper.contains(QStringLiteral("<!ENTITY"))) {
        throw KIVError(unsupported);
    }

    std::vector<ObjectStorageBucket> buckets;
    QStringList stack;
    QString characters;
    std::optional<QString> name;
    std::optional<QString> creation;
    bool validRoot = false;
    QXmlStreamReader reader(text);
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            stack << reader.qualifiedName().toString();
            characters.clear();
            if (stack.size() > deepestNesting || buckets.size() >= mostBuckets) {
                throw KIVError(unreadable);
            }
            if (stack.size() == 1) {
                validRoot = stack.first() == QStringLiteral("ListAllMyBucketsResult");
            }
            if (stack.last() == QStringLiteral("Bucket")) {
                name.reset();
                creation.reset();
            }
            break;
        }
        case QXmlStreamReader::Characters:
            if (characters.size() + reader.text().size() > longestText) {
                throw KIVError(unreadable);
            }
            characters += reader.text();
            break;
        case QXmlStreamReader::EndElement: {
            const QString ending = reader.qualifiedName().toString();
            if (stack.size() == 4 && stack[2] == QStringLiteral("Bucket")) {
                if (ending == QStringLiteral("Name")) {
                    name = characters;
                } else if (ending == QStringLiteral("CreationDate")) {
                    creation = characters;
                }
            }
            if (ending == QStringLiteral("Bucket") && name && !name->isEmpty() && name->size() <= 255 &&
                !hasLineBreakOrNul(*name)) {
                buckets.push_back({*name, creationDate(creation)});
            }
            if (!stack.isEmpty()) {
                stack.removeLast();
            }
            characters.clear();
            break;
        }
        case QXmlStreamReader::DTD:
        case QXmlStreamReader::EntityReference:
            throw KIVError(unsupported);
        default:
            break;
        }
    }
    if (reader.hasError() || !validRoot) {
        throw KIVError(unreadable);
    }
    return buckets;
}

} // namespace kiv::S3BucketXML
