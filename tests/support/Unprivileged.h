#pragma once

#include <QString>
#include <QStringList>

namespace kiv::test {

/// True when the tests run as root, where permission checks pass whatever the mode bits say.
bool isRoot();

/// Runs the current test again as the user nobody, forwarding its output; returns its exit
/// status (0 when it passed). A test of permissions starts with
///     if (test::isRoot()) { EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0); return; }
/// The checkout may lie below a folder that nobody cannot enter (a home folder of mode 0700), so
/// the rerun never reaches into it: a copy of the test program is placed in a private temporary
/// folder of nobody's, and each place of the build and source trees' fixture folders the rerun
/// finds through `reachable` (FixturePlaces.h) is copied there when it first asks for it, so it
/// copies only what it uses. The copied folders are nobody's, so caches of built fixtures can
/// grow there as well. `programs` names the build tree's programs the test starts (the app, the
/// command line): each is placed beside the test program's copy, where `runnable` finds it.
int rerunCurrentTestAsNobody(const QStringList &programs = {});

/// Where this run starts `program`: in a rerun as nobody, the copy placed beside the test
/// program; otherwise `program` itself.
QString runnable(const QString &program);

} // namespace kiv::test
