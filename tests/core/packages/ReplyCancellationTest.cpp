#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QNetworkReply>

#include "core/packages/transfer/ReplyCancellation.h"

namespace kiv {
namespace {

/// A reply in one of the states a real one passes through; it counts the aborts it is asked for.
class StagedReply final : public QNetworkReply
{
public:
    int aborts = 0;

    void fail() { setError(QNetworkReply::ConnectionRefusedError, QStringLiteral("refused")); }
    void end() { setFinished(true); }
    void abort() override { ++aborts; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
};

TEST(ReplyCancellation, AbortsOnlyAReplyStillUnderWayAndOnlyOnceTheSignalHandledNowIsOver)
{
    // A reply that already failed still finishes by itself; aborting it fails it a second time,
    // which Qt's HTTP reply reports as a broken state of its own.
    const struct
    {
        const char *state;
        void (*stage)(StagedReply &);
        int aborts;
    } cases[] = {
        {"under way", [](StagedReply &) {}, 1},
        {"failed, not yet finished", [](StagedReply &reply) { reply.fail(); }, 0},
        {"finished", [](StagedReply &reply) { reply.end(); }, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        StagedReply reply;
        CancellationToken cancel;
        const auto registration = abortOnCancel(&reply, cancel);
        cancel.cancel();
        EXPECT_EQ(reply.aborts, 0) << "never from inside the caller's own call";
        c.stage(reply);
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(reply.aborts, c.aborts);
    }
}

} // namespace
} // namespace kiv
