// The preview of a caught message: its own inline images, checked, embedded as data: URIs.
#include <algorithm>
#include <map>

#include "core/foundation/CancellationError.h"
#include "core/inspector/InspectorMailClient.h"
#include "core/inspector/InspectorMailSafety.h"
#include "platform/images/ImageProperties.h"

namespace kiv {

namespace {

constexpr qint64 largestPart = 2'000'000;
constexpr qint64 largestEmbedding = 8'000'000;
constexpr std::size_t mostImagesBeforeAnother = 23;

/// The five image types a preview embeds; never SVG, which can carry scripts.
std::optional<QString> acceptedType(const std::optional<QString> &contentType)
{
    if (!contentType) {
        return std::nullopt;
    }
    const QString type = contentType->section(QLatin1Char(';'), 0, 0).toLower();
    for (const char *accepted : {"image/png", "image/jpeg", "image/gif", "image/webp", "image/avif"}) {
        if (type == QLatin1String(accepted)) {
            return type;
        }
    }
    return std::nullopt;
}

/// Bounds that refuse an image bomb from its headers alone, however few bytes it has.
bool isAcceptableImage(const QByteArray &bytes)
{
    const std::optional<ImageProperties> image = ImageProperties::read(bytes);
    if (!image || image->frames < 1 || image->frames > 200) {
        return false;
    }
    const std::int64_t width = image->width;
    const std::int64_t height = image->height;
    return width > 0 && height > 0 && width <= 16'384 && height <= 16'384 && width * height <= 25'000'000 &&
           width * height * image->frames <= 50'000'000;
}

} // namespace

QCoro::Task<InspectorMailPreview> InspectorMailClient::preview(InspectorMailMessage message,
                                                               CancellationToken cancel)
{
    std::map<QString, QString> resources;
    qint64 embedded = 0;
    int blocked = 0;
    std::vector<InspectorMailAttachment> parts =
        message.inlineParts.value_or(std::vector<InspectorMailAttachment>());
    const std::vector<InspectorMailAttachment> attached =
        message.attachments.value_or(std::vector<InspectorMailAttachment>());
    parts.insert(parts.end(), attached.begin(), attached.end());
    for (const InspectorMailAttachment &part : parts) {
        const QString id = InspectorMailSafety::contentID(part.contentID.value_or(QString()));
        if (id.isEmpty()) {
            continue; // not an inline image candidate at all
        }
        cancel.throwIfCancelled();
        const std::optional<QString> type = acceptedType(part.contentType);
        if (!type || (part.size && *part.size > largestPart) || resources.size() > mostImagesBeforeAnother ||
            embedded >= largestEmbedding) {
            ++blocked;
            continue;
        }
        const qint64 limit = std::min(largestPart, largestEmbedding - embedded);
        QByteArray bytes;
        try {
            const QString path = QStringLiteral("/api/v1/message/") + component(message.id) +
                                 QStringLiteral("/part/") + component(part.partID);
            const Query none;
            bytes = co_await request(path, none, "GET", std::nullopt, limit, cancel);
        } catch (const CancellationError &) {
            throw;
        } catch (...) {
            cancel.throwIfCancelled();
            ++blocked;
            continue;
        }
        if (!isAcceptableImage(bytes)) {
            ++blocked;
            continue;
        }
        resources[id] = QStringLiteral("data:") + *type + QStringLiteral(";base64,") +
                        QString::fromLatin1(bytes.toBase64());
        embedded += bytes.size();
    }
    co_return InspectorMailPreview{
        .html = InspectorMailSafety::replacingContentIDs(message.html.value_or(QString()), resources),
        .embeddedImages = static_cast<int>(resources.size()),
        .blockedImages = blocked};
}

} // namespace kiv
