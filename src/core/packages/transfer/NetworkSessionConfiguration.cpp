#include "core/packages/transfer/NetworkSessionConfiguration.h"

#include <QNetworkAccessManager>

namespace kiv {

NetworkSessionConfiguration NetworkSessionConfiguration::shared(std::optional<QSslConfiguration> tls,
                                                                std::optional<QNetworkProxy> proxy)
{
    // The last copy may go on another thread; the session itself must end on its own.
    std::shared_ptr<QNetworkAccessManager> connections(
        new QNetworkAccessManager, [](QNetworkAccessManager *manager) { manager->deleteLater(); });
    if (proxy) {
        connections->setProxy(*proxy);
    }
    return NetworkSessionConfiguration{
        .tls = std::move(tls),
        .proxy = std::move(proxy),
        .connections = std::move(connections),
    };
}

} // namespace kiv
