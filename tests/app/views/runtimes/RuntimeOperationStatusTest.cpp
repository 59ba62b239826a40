// The runtimes pages' status line over a real download queue: while downloads wait it offers
// Cancel All, which empties the queue, and then the line goes quiet.
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/model/AppRuntimeChanges.h"
#include "app/shell/AreaContexts.h"
#include "app/views/runtimes/RuntimeOperationStatus.h"
#include "core/routing/LocalHelperRegistration.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

QCoro::Task<> statusDownloadUntilCancelled(CancellationToken cancel)
{
    co_await LocalHelperRegistration::cancellableSleep(cancel)(10min);
}

TEST(RuntimeOperationStatus, CancelAllEmptiesTheQueueAndTheLineGoesQuiet)
{
    test::ModelInHome home;
    home.load();
    RuntimeOperationStatus status(runtimesContextOf(home.model()));
    status.show();
    const auto endless = [](RuntimeRelease, CancellationToken cancel) {
        return statusDownloadUntilCancelled(std::move(cancel));
    };
    RuntimeInstallQueue &queue = home->runtimeDownloads();
    ASSERT_TRUE(queue.enqueue(RuntimeRelease{RuntimeFamily::node, u"22.4.0"_s, {}, u"22.4.0"_s}, endless));
    ASSERT_TRUE(queue.enqueue(RuntimeRelease{RuntimeFamily::php, u"8.4.1"_s, {}, u"8.4.1"_s}, endless));
    ASSERT_TRUE(test::waitUntil([&] { return queue.activeRelease().has_value(); }));
    status.refresh();
    auto *cancelAll = status.findChild<QPushButton *>(u"cancelAllDownloads"_s);
    auto *text = status.findChild<QLabel *>(u"operationText"_s);
    ASSERT_TRUE(cancelAll->isVisible());
    EXPECT_FALSE(status.findChild<QPushButton *>(u"cancelRuntimeOperation"_s)->isVisible())
        << "one cancel at a time";
    EXPECT_TRUE(status.findChild<QProgressBar *>(u"operationBusy"_s)->isVisible());
    EXPECT_TRUE(text->text().endsWith(u" · 1 queued"_s)) << text->text().toStdString();
    EXPECT_EQ(text->toolTip(), text->text());

    QTest::mouseClick(cancelAll, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return queue.pendingCount() == 0 && !queue.activeRelease(); }));
    status.refresh();
    EXPECT_FALSE(cancelAll->isVisible());
    EXPECT_FALSE(text->text().contains(u"queued"_s)) << text->text().toStdString();
    EXPECT_EQ(text->text(), RuntimeOperationStatus::description(runtimesContextOf(home.model())));
}

} // namespace
} // namespace kiv
