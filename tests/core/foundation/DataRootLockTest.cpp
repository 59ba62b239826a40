#include "core/foundation/DataRootLock.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(DataRootLock, OneAppHoldsTheDataRootUntilItLetsGo)
{
    const QTemporaryDir root;
    {
        const DataRootLock first(root.path());
        EXPECT_EQ(test::failure([&] { DataRootLock second(root.path()); }),
                  u"KIV is already running for the data folder "_s + root.path() +
                      u". Use that app, or quit it first."_s);
    }
    EXPECT_EQ(test::failure([&] { DataRootLock again(root.path()); }), u""_s);
}

TEST(DataRootLock, SaysWhatFailedWhenTheLockFileCannotBeOpened)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    const QTemporaryDir readOnly;
    QFile::setPermissions(readOnly.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    const QTemporaryDir linked;
    ASSERT_TRUE(QFile::link(u"/dev/null"_s, DataRootLock::path(linked.path())));
    const struct
    {
        const char *label;
        QString root;
        QString reason;
    } cases[] = {
        {"a folder the user cannot write", readOnly.path(), u"Permission denied"_s},
        {"a lock file that is a link", linked.path(), u"Too many levels of symbolic links"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(test::failure([&] { DataRootLock lock(c.root); }), u"KIV could not open its lock file "_s +
                                                                         DataRootLock::path(c.root) +
                                                                         u": "_s + c.reason + u'.');
    }
    QFile::setPermissions(readOnly.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

} // namespace
} // namespace kiv
