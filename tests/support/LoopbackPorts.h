#pragma once

#include <mutex>
#include <vector>

#include <QByteArray>
#include <QString>

namespace kiv::test {

/// Loopback ports for the servers a test starts.
///
/// Every test process claims whole blocks of `loopbackPortBlockSize` consecutive ports between
/// 24000 and the start of the kernel's ephemeral range (/proc/sys/net/ipv4/ip_local_port_range;
/// the kernel hands ports from that range to outgoing connections and would take them from under
/// a server). A block is claimed by holding an exclusive lock on its file in one folder that every
/// test process on the machine shares (`KIV_TEST_PORT_LOCKS`, or /tmp/kiv-test-ports), until the
/// process ends. So no other test, of the same run, of a second run beside it or of another
/// checkout, is ever handed a port of the block; each port is still checked for a listener of an
/// outside program before it is handed out, and none is handed out twice.

/// A port on 127.0.0.1, free for TCP and UDP, that no other test process can be handed.
quint16 freeLoopbackPort();

/// The first of `count` consecutive such ports (at most `loopbackPortBlockSize`).
quint16 freeLoopbackPorts(int count);

inline constexpr int loopbackPortBlockSize = 16;

/// The folder of the block locks.
QString loopbackPortLockFolder();

/// Takes, waiting for each, the machine-wide locks named (comma-separated) in
/// `KIV_TEST_MACHINE_LOCKS`, and keeps them until the process ends. The tests that need fixed
/// ports (an engine's default port, the first site port) get the variable from their CTest lock
/// (`kiv_lock_tests`), so that a second test run on the same machine waits for them as well.
/// The wait has no limit and says every minute which process holds the lock; once every lock is
/// held the line "holding the machine locks ..." goes to stderr, where CTest starts the test's
/// time limit. The variable is removed, so a program the test starts does not wait for its own
/// test.
void holdMachineLocks();

/// The blocks of ports from `first` up to `end` that one owner claimed in `folder`, and the next
/// port of the newest block not yet handed out. The process's own claims live until it ends;
/// destroying one frees its blocks.
class LoopbackPortClaims
{
public:
    LoopbackPortClaims(QString folder, int first, int end);
    ~LoopbackPortClaims();
    LoopbackPortClaims(const LoopbackPortClaims &) = delete;
    LoopbackPortClaims &operator=(const LoopbackPortClaims &) = delete;

    /// The first of `count` consecutive free ports of a block this owner holds, claiming another
    /// block when the current one has no such run left; 0 (and a test failure) when none is left.
    quint16 take(int count);

private:
    int runInBlock(int count);
    bool claimBlock();

    std::mutex m_mutex;
    QByteArray m_folder;
    bool m_folderReady = false;
    int m_first = 0;
    int m_blockCount = 0;
    int m_cursor = 0;
    int m_block = 0;
    int m_next = -1;
    std::vector<int> m_descriptors;
};

} // namespace kiv::test
