// What a site's preview may load: its own origin (scheme, host in any case, port with the
// scheme's default filled in) and inline data, nothing else, local or remote; a refused address
// is kept, and a new origin ends the old one's admission.
#include <QUrl>

#include <gtest/gtest.h>

#include "app/views/sites/PreviewRequestInterceptor.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(PreviewRequestInterceptor, AdmitsOnlyTheSitesOwnOriginAndInlineData)
{
    const struct
    {
        QString origin;
        QString request;
        bool admitted;
    } cases[] = {
        {u"http://127.0.0.1:8081/"_s, u"http://127.0.0.1:8081/css/app.css?v=2"_s, true},
        {u"http://shop.test/"_s, u"http://SHOP.test:80/index.php"_s, true},
        {u"https://shop.test/"_s, u"https://shop.test:443/"_s, true},
        {u"http://127.0.0.1:8081/"_s, u"data:image/png;base64,iVBORw0KGgo="_s, true},
        {u"http://127.0.0.1:8081/"_s, u"http://127.0.0.1:8082/"_s, false},
        {u"http://127.0.0.1:8081/"_s, u"http://localhost:8081/"_s, false},
        {u"http://127.0.0.1:8081/"_s, u"https://127.0.0.1:8081/"_s, false},
        {u"http://shop.test/"_s, u"http://shop.test:8080/"_s, false},
        {u"https://shop.test/"_s, u"http://shop.test:443/"_s, false},
        {u"http://127.0.0.1:8081/"_s, u"file:///etc/passwd"_s, false},
        {u"http://127.0.0.1:8081/"_s, u"https://fonts.example.com/inter.woff2"_s, false},
        {u"http://127.0.0.1:8081/"_s, u"ws://127.0.0.1:8081/socket"_s, false},
        {u"http://shop.test/"_s, u"http://shop.test.evil.example/"_s, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((c.origin + u" → "_s + c.request).toStdString());
        PreviewRequestInterceptor interceptor{QUrl(c.origin)};
        EXPECT_EQ(interceptor.admit(QUrl(c.request)), c.admitted);
        EXPECT_EQ(interceptor.refused(), c.admitted ? QList<QUrl>() : QList<QUrl>{QUrl(c.request)});
    }
}

TEST(PreviewRequestInterceptor, ANewOriginEndsTheOldOnesAdmissionAndKeepsTheRefusalsInOrder)
{
    PreviewRequestInterceptor interceptor{QUrl(u"http://127.0.0.1:8081/"_s)};
    EXPECT_TRUE(interceptor.admit(QUrl(u"http://127.0.0.1:8081/"_s)));
    EXPECT_FALSE(interceptor.admit(QUrl(u"https://cdn.example.com/a.js"_s)));
    interceptor.setOrigin(QUrl(u"https://shop.test/"_s));
    EXPECT_FALSE(interceptor.admit(QUrl(u"http://127.0.0.1:8081/"_s)));
    EXPECT_TRUE(interceptor.admit(QUrl(u"https://shop.test/app.js"_s)));
    EXPECT_EQ(interceptor.refused(),
              (QList<QUrl>{QUrl(u"https://cdn.example.com/a.js"_s), QUrl(u"http://127.0.0.1:8081/"_s)}));
}

} // namespace
} // namespace kiv
