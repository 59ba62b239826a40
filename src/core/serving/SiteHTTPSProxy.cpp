#include "core/serving/SiteHTTPSProxy.h"

#include <nlohmann/json.hpp>

#include "core/foundation/StoredJson.h"

namespace kiv::SiteHTTPSProxy {

QByteArray configuration(std::int64_t httpsPort, std::int64_t port, const QString &certificate,
                         const QString &key)
{
    using nlohmann::json;
    // The relay keeps the browser's Host (with the HTTPS port) and adds X-Forwarded-Proto; the port
    // is said on its own as well, for the applications that read it from there behind a proxy.
    const json forwarded = {
        {"request", {{"set", {{"X-Forwarded-Port", json::array({std::to_string(httpsPort)})}}}}}};
    const json proxy = {{"handler", "reverse_proxy"},
                        {"headers", forwarded},
                        {"upstreams", json::array({{{"dial", "127.0.0.1:" + std::to_string(port)}}})}};
    const json server = {{"automatic_https", {{"disable", true}}},
                         {"listen", json::array({"127.0.0.1:" + std::to_string(httpsPort)})},
                         {"routes", json::array({{{"handle", json::array({proxy})}}})},
                         {"tls_connection_policies", json::array({json::object()})}};
    const json document = {{"admin", {{"disabled", true}}},
                           {"apps",
                            {{"http", {{"servers", {{"site", server}}}}},
                             {"tls",
                              {{"certificates",
                                {{"load_files", json::array({{{"certificate", certificate.toStdString()},
                                                              {"key", key.toStdString()}}})}}}}}}}};
    return StoredJson::encode(document);
}

} // namespace kiv::SiteHTTPSProxy
