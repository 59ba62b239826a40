#include "platform/host/HostPlatform.h"

#include <sys/utsname.h>

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(HostPlatform, DescribesThisMachineInPackageTerms)
{
    const HostPlatform &host = HostPlatform::current();
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    const QString machine = names.machine;
    EXPECT_EQ(host.os, "linux");
    EXPECT_EQ(host.architecture, machine == "aarch64" ? QString("arm64") : machine);
    EXPECT_TRUE(QRegularExpression("^\\d+\\.\\d+").match(host.osVersion).hasMatch())
        << host.osVersion.toStdString();
    EXPECT_EQ(host.displayName(), "Linux · " + host.architecture);
}

TEST(HostPlatform, PadsItsVersionToThreeNumbersOnce)
{
    struct Case
    {
        const char *label;
        QString reported;
        QString kept;
    };
    const Case cases[] = {
        {"two numbers", QStringLiteral("2.36"), QStringLiteral("2.36.0")},
        {"one number", QStringLiteral("14"), QStringLiteral("14.0.0")},
        {"three numbers", QStringLiteral("2.36.1"), QStringLiteral("2.36.1")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(HostPlatform::make(QStringLiteral("linux"), QStringLiteral("x86_64"), c.reported).osVersion,
                  c.kept);
    }
    EXPECT_EQ(HostPlatform::current().osVersion.count(u'.'), 2);
}

} // namespace
} // namespace kiv
