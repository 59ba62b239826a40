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

} // namespace
} // namespace kiv
