#pragma once

namespace kiv::test {

/// True when the tests run as root, where permission checks pass whatever the mode bits say.
bool isRoot();

/// Runs the current test again, in a copy of this test program, as the user nobody, forwarding
/// its output; returns its exit status (0 when it passed). A test of permissions starts with
///     if (test::isRoot()) { EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0); return; }
int rerunCurrentTestAsNobody();

} // namespace kiv::test
