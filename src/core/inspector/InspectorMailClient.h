#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/inspector/InspectorMailRecords.h"

class QNetworkAccessManager;

namespace kiv {

/// The mail catcher's HTTP API on 127.0.0.1: list, search, read, download and delete caught
/// messages, and build a message's self-contained preview. Every answer is read as a stream within
/// a byte limit; redirects are never followed; no proxy, cookie or cache is used. Main thread.
class InspectorMailClient
{
public:
    using Query = std::vector<std::pair<QString, QString>>;

    /// Throws KIVError "The mail service port is invalid." outside 1024...65535.
    explicit InspectorMailClient(int port);
    ~InspectorMailClient();
    InspectorMailClient(const InspectorMailClient &) = delete;
    InspectorMailClient &operator=(const InspectorMailClient &) = delete;

    int port() const { return m_port; }
    /// "http://127.0.0.1:<port>".
    QString baseURL() const;

    /// A page of 100 messages from `offset`; a non-empty `search` searches.
    QCoro::Task<InspectorMailPage> messages(QString search, std::int64_t offset,
                                            CancellationToken cancel = {});
    QCoro::Task<InspectorMailMessage> message(QString id, CancellationToken cancel = {});
    /// The raw source, invalid UTF-8 shown as U+FFFD.
    QCoro::Task<QString> raw(QString id, CancellationToken cancel = {});
    /// The headers, as indented JSON with sorted keys when the answer is JSON.
    QCoro::Task<QString> headers(QString id, CancellationToken cancel = {});
    QCoro::Task<QByteArray> attachment(QString messageID, QString partID, CancellationToken cancel = {});
    /// Every message of `inbox` (all inboxes when none), walked page by page.
    QCoro::Task<InspectorMailDeletionReview> reviewDeletion(std::optional<QString> inbox,
                                                            CancellationToken cancel = {});
    /// Deletes a reviewed inbox in batches of 1,000.
    QCoro::Task<> deleteReviewed(InspectorMailDeletionReview review, CancellationToken cancel = {});
    QCoro::Task<> deleteMessages(std::vector<QString> ids, CancellationToken cancel = {});
    /// The message's HTML with its own checked inline images embedded; fails only when cancelled.
    QCoro::Task<InspectorMailPreview> preview(InspectorMailMessage message, CancellationToken cancel = {});

    /// GET, DELETE ... of `path` within `limit` bytes. Throws KIVError for a status other than
    /// 2xx and for a body over the limit, the transfer's error otherwise.
    QCoro::Task<QByteArray> request(QString path, Query query, QByteArray method,
                                    std::optional<QByteArray> body, qint64 limit,
                                    CancellationToken cancel = {});
    /// `id` when it is a safe path component (ASCII letters, digits, "-", "_", ".", 1-199
    /// characters, not "." or ".."). Throws KIVError.
    static QString component(const QString &id);

private:
    int m_port;
    std::unique_ptr<QNetworkAccessManager> m_session;
};

} // namespace kiv
