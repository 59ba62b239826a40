#include "core/packages/transfer/ReplyCancellation.h"

#include <QNetworkReply>
#include <QPointer>

namespace kiv {

CancellationToken::Registration abortOnCancel(QNetworkReply *reply, const CancellationToken &cancel)
{
    return cancel.onCancel([reply = QPointer<QNetworkReply>(reply)] {
        QMetaObject::invokeMethod(
            reply,
            [reply] {
                if (reply) {
                    reply->abort();
                }
            },
            Qt::QueuedConnection);
    });
}

} // namespace kiv
