#pragma once

#include <optional>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace kiv {

/// One bucket of an object store as its bucket list reports it.
struct ObjectStorageBucket
{
    QString name;
    std::optional<QDateTime> createdAt;

    const QString &id() const { return name; }

    friend bool operator==(const ObjectStorageBucket &, const ObjectStorageBucket &) = default;
};

/// The reader of the S3 bucket-list document. Never resolves entities and keeps its memory
/// bounded whatever a broken or hostile service sends.
namespace S3BucketXML {

/// The buckets in document order. Throws KIVError for a body that is too large, not UTF-8 or
/// declares a document type or entity, and for a malformed or foreign document.
std::vector<ObjectStorageBucket> parse(const QByteArray &body);

} // namespace S3BucketXML
} // namespace kiv
