#pragma once

namespace kiv::test {

/// True when the tests run as root, where permission checks pass whatever the mode bits say.
bool isRoot();

/// Runs the current test again as the user nobody, forwarding its output; returns its exit
/// status (0 when it passed). A test of permissions starts with
///     if (test::isRoot()) { EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0); return; }
/// The checkout may lie below a folder that nobody cannot enter (a home folder of mode 0700), so
/// the rerun never reaches into it: copies of the test program and of the fixture folders of
/// the build and source trees are placed in a private temporary folder of nobody's, where the
/// rerun finds its fixtures through `reachable` (FixturePlaces.h). The copied folders are
/// nobody's, so caches of built fixtures can grow there as well.
int rerunCurrentTestAsNobody();

} // namespace kiv::test
