#include "core/phpbuild/BuildProviderBanner.h"

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"

namespace kiv {
namespace {

QString banner(const QString &version, const QString &api, const QString &copyright)
{
    return QStringLiteral("PHP %1 (%2) (built: Dec 18 2026 03:00:00) (NTS)\n%3\nBuilt by KIV\n"
                          "Zend Engine v4.2.32, Copyright (c) Zend Technologies\n")
        .arg(version, api, copyright);
}

TEST(BuildProviderBanner, AcceptsOnlyTheExactBanner)
{
    const QString old = QStringLiteral("Copyright (c) The PHP Group");
    const QString next = QStringLiteral("Copyright \u00A9 The PHP Group and Contributors");
    const QString cli = BuildProviderBanner::cliServerAPI;
    const QString fpm = BuildProviderBanner::fpmServerAPI;
    struct Case
    {
        const char *label;
        QString output;
        QString version;
        QString api;
        bool valid;
    };
    const QString good = banner(QStringLiteral("8.2.32"), cli, old);
    const Case cases[] = {
        {"cli", good, QStringLiteral("8.2.32"), cli, true},
        {"fpm", banner(QStringLiteral("8.2.32"), fpm, old), QStringLiteral("8.2.32"), fpm, true},
        {"cli banner checked as fpm", good, QStringLiteral("8.2.32"), fpm, false},
        {"other version", good, QStringLiteral("8.2.3"), cli, false},
        {"provider twice", good + QStringLiteral("Built by KIV\n"), QStringLiteral("8.2.32"), cli, false},
        {"empty line", QString(good).replace(QStringLiteral("\nBuilt"), QStringLiteral("\n\nBuilt")),
         QStringLiteral("8.2.32"), cli, false},
        {"carriage returns", QString(good).replace(QStringLiteral("\n"), QStringLiteral("\r\n")),
         QStringLiteral("8.2.32"), cli, false},
        {"no provider", QString(good).replace(QStringLiteral("Built by KIV\n"), QString()),
         QStringLiteral("8.2.32"), cli, false},
        {"8.6 new copyright", banner(QStringLiteral("8.6.0alpha1"), cli, next), QStringLiteral("8.6.0alpha1"),
         cli, true},
        {"8.6 old copyright", banner(QStringLiteral("8.6.0alpha1"), cli, old), QStringLiteral("8.6.0alpha1"),
         cli, false},
        {"8.2 new copyright", banner(QStringLiteral("8.2.32"), cli, next), QStringLiteral("8.2.32"), cli,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        try {
            BuildProviderBanner::validateBanner(c.output, c.version, c.api);
            EXPECT_TRUE(c.valid);
        } catch (const KIVError &error) {
            EXPECT_FALSE(c.valid);
            EXPECT_EQ(error.message(),
                      QStringLiteral("The completed PHP release is missing KIV's build provider or "
                                     "the upstream version credits."));
        }
    }
}

} // namespace
} // namespace kiv
