#include "core/services/processes/PostgresRoles.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(PostgresRoles, RewritesOnlyRulesThatTrustAnotherRoleOnLoopback)
{
    const QByteArray standard = PostgresRoles::accessRules(u"kiv"_s);
    const QByteArray superuserLines = "local all \"kiv_admin\" trust\nhost all \"kiv_admin\" all reject\n";
    const QByteArray tightened = "local all all trust\nhost all kiv 127.0.0.1/32 trust\n"
                                 "host all app 127.0.0.1/32 scram-sha-256 # the application\n";
    const QByteArray carried =
        "# KIV management is local. Imported accounts retain the original authentication "
        "policy.\nlocal all \"kiv\" trust\nhost all app 127.0.0.1/32 md5\n";
    struct Case
    {
        const char *label;
        QByteArray current;
        std::optional<QByteArray> updated;
    };
    const Case cases[] = {
        {"the initialiser's trust for everyone",
         "local all all trust\nhost all all 127.0.0.1/32 trust\nhost all all ::1/128 trust\n", standard},
        {"trust for another role behind a mask", "host all app 127.0.0.1 255.255.255.255 trust\n", standard},
        {"already the standard rules", standard, std::nullopt},
        {"tightened by the user", tightened, superuserLines + tightened},
        {"a trusting rule only in a comment", "# host all all 127.0.0.1/32 trust\n" + superuserLines,
         std::nullopt},
        {"carried from another server", carried,
         "# KIV management is local. Imported accounts retain the original authentication policy.\n" +
             superuserLines + "local all \"kiv\" trust\nhost all app 127.0.0.1/32 md5\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(PostgresRoles::updatedAccessRules(c.current, u"kiv"_s), c.updated);
    }
}

} // namespace
} // namespace kiv
