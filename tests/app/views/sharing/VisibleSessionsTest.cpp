// Which sessions the Sharing page lists: every active one, then for a site without one only its
// newest session, and that only when it failed.
#include <gtest/gtest.h>

#include "app/views/sharing/SharingView.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TunnelSession session(const QUuid &site, TunnelState state)
{
    return TunnelSession{
        .id = QUuid::createUuid(), .siteID = site, .siteName = u"site"_s, .state = std::move(state)};
}

TEST(SharingViewSessions, ListsActiveSessionsFirstAndOnlyTheNewestFailureOfASiteWithoutOne)
{
    const QUuid shared = QUuid::createUuid();
    const QUuid failedTwice = QUuid::createUuid();
    const QUuid stoppedLast = QUuid::createUuid();
    // Newest first, as the tunnel manager keeps them.
    const std::vector<TunnelSession> sessions = {
        session(failedTwice, TunnelState::failed(u"newer"_s)),
        session(shared, TunnelState::running()),
        session(stoppedLast, TunnelState::stopped()),
        session(failedTwice, TunnelState::failed(u"older"_s)),
        session(shared, TunnelState::failed(u"hidden by the running one"_s)),
        session(stoppedLast, TunnelState::failed(u"hidden by the stop"_s)),
        session(QUuid::createUuid(), TunnelState::starting()),
    };
    const std::vector<TunnelSession> listed = SharingView::visibleSessions(sessions);
    ASSERT_EQ(listed.size(), 3U);
    EXPECT_EQ(listed[0], sessions[1]);
    EXPECT_EQ(listed[1], sessions[6]);
    EXPECT_EQ(listed[2], sessions[0]);
    EXPECT_TRUE(SharingView::visibleSessions({}).empty());
}

} // namespace
} // namespace kiv
