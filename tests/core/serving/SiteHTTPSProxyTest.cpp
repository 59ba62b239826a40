#include "core/serving/SiteHTTPSProxy.h"

#include <gtest/gtest.h>

#include "support/TestEnvironment.h"

namespace kiv {
namespace {

TEST(SiteHTTPSProxy, WritesExactlyTheProxyDocumentWithSortedKeys)
{
    const QByteArray expected = R"({
  "admin": {
    "disabled": true
  },
  "apps": {
    "http": {
      "servers": {
        "site": {
          "automatic_https": {
            "disable": true
          },
          "listen": [
            "127.0.0.1:9123"
          ],
          "routes": [
            {
              "handle": [
                {
                  "handler": "reverse_proxy",
                  "headers": {
                    "request": {
                      "set": {
                        "X-Forwarded-Port": [
                          "9123"
                        ]
                      }
                    }
                  },
                  "upstreams": [
                    {
                      "dial": "127.0.0.1:8123"
                    }
                  ]
                }
              ]
            }
          ],
          "tls_connection_policies": [
            {}
          ]
        }
      }
    },
    "tls": {
      "certificates": {
        "load_files": [
          {
            "certificate": "\/root\/certificates\/A\/certificate.pem",
            "key": "\/root\/certificates\/A\/key.pem"
          }
        ]
      }
    }
  }
}
)";
    EXPECT_EQ(SiteHTTPSProxy::configuration(9123, 8123,
                                            QStringLiteral("/root/certificates/A/certificate.pem"),
                                            QStringLiteral("/root/certificates/A/key.pem")),
              expected);
}

} // namespace
} // namespace kiv
