#include "core/serving/SiteStaticWaitingRoom.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Clock = SiteStaticWaitingRoom::Clock;

bool isOpen(int descriptor)
{
    return fcntl(descriptor, F_GETFD) != -1;
}

/// A connected socket that says nothing; the room owns it once admitted, the peer stays here.
int silentSocket(std::vector<int> &peers)
{
    int pair[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    peers.push_back(pair[1]);
    return pair[0];
}

TEST(SiteStaticWaitingRoom, AFullRoomGivesWayOldestFirstByAcceptOrderNotByArrival)
{
    std::vector<int> peers;
    const Clock::time_point now = Clock::now();
    {
        SiteStaticWaitingRoom room(10s, 10s);
        std::vector<int> sockets;
        // Accepted second to last, admitted in that order.
        for (std::uint64_t order = 2; order < 2 + SiteStaticWaitingRoom::largestCount; ++order) {
            sockets.push_back(silentSocket(peers));
            room.admit(sockets.back(), now, order);
        }
        // Accepted first by another loop, admitted last: it is the oldest, so it gives way.
        const int first = silentSocket(peers);
        room.admit(first, now, 1);
        EXPECT_FALSE(isOpen(first));
        EXPECT_TRUE(isOpen(sockets.front()));
        // A newer one takes the place of the oldest still there.
        const int newest = silentSocket(peers);
        room.admit(newest, now, 1'000);
        EXPECT_FALSE(isOpen(sockets.front()));
        EXPECT_TRUE(isOpen(sockets[1]));
        EXPECT_TRUE(isOpen(newest));
    }
    for (const int peer : peers) {
        ::close(peer);
    }
}

} // namespace
} // namespace kiv
