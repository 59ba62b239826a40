#include "core/packages/transfer/ReplyCancellation.h"

#include <QNetworkReply>
#include <QPointer>

namespace kiv {

void abortSoon(QNetworkReply *reply)
{
    QMetaObject::invokeMethod(
        reply,
        [reply = QPointer<QNetworkReply>(reply)] {
            if (reply && !reply->isFinished() && reply->error() == QNetworkReply::NoError) {
                reply->abort();
            }
        },
        Qt::QueuedConnection);
}

CancellationToken::Registration abortOnCancel(QNetworkReply *reply, const CancellationToken &cancel)
{
    return cancel.onCancel([reply = QPointer<QNetworkReply>(reply)] {
        if (reply) {
            abortSoon(reply);
        }
    });
}

} // namespace kiv
