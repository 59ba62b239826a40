// The buckets card of a running object-storage service, answered by the stand-in: a delete the
// user declines keeps the bucket, and Refresh lists the same buckets again.
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/shell/AreaContexts.h"
#include "app/support/ErrorLine.h"
#include "app/support/MessageBoxes.h"
#include "app/views/services/ServiceBucketsView.h"
#include "core/services/ServiceTestSupport.h"
#include "core/services/instances/ServiceInstanceFolder.h"
#include "core/services/objectstorage/ObjectStorageManager.h"
#include "core/services/registry/ServiceManager.h"
#include "support/EventWait.h"
#include "support/NetworkProbes.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(ServiceBucketsView, ADeclinedDeleteKeepsTheBucketAndRefreshListsItAgain)
{
    MessageBoxScript::script();
    test::ModelInHome home;
    home.load();
    ServiceManager &services = home->services();
    const ServiceInstance storage = services.create(ServiceKind::minio, u"uploads"_s,
                                                    test::freePortFrom(21100), u"Default"_s, false, u"kiv"_s);
    ServiceBucketsView card(servicesContextOf(home.model()), storage);
    card.resize(640, 400);
    card.show();
    QFile secret(ServiceInstanceFolder::secretPath(services.root(), storage));
    ASSERT_TRUE(secret.open(QIODevice::ReadOnly));
    QProcess standIn;
    // Ended with the test, whichever way it ends.
    const struct Ending
    {
        QProcess &process;
        ~Ending()
        {
            process.kill();
            process.waitForFinished(5000);
        }
    } ending{standIn};
    standIn.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    standIn.start(u"/usr/bin/python3"_s, {QString::fromUtf8(KIV_S3_STANDIN), QString::number(storage.port),
                                          u"kiv"_s, QString::fromUtf8(secret.readAll())});
    ASSERT_TRUE(standIn.waitForReadyRead(15000));
    ASSERT_EQ(standIn.readLine().trimmed(), "ready");
    ServiceManagerTestAccess::setStatus(services, storage.id, ServiceStatus::running());
    const auto error = [&] {
        return card.findChild<ErrorLine *>(u"bucketsError"_s)->message().toStdString();
    };
    ASSERT_TRUE(test::waitUntil([&] { return card.findChild<QLabel *>(u"noBuckets"_s)->isVisible(); }))
        << error();

    card.findChild<QLineEdit *>(u"bucketName"_s)->setText(u"avatars"_s);
    QTest::mouseClick(card.findChild<QPushButton *>(u"createBucket"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return card.findChildren<QWidget *>(u"bucket"_s).size() == 1; }))
        << error();

    MessageBoxScript::answerNext(false);
    QTest::mouseClick(card.findChild<QToolButton *>(u"deleteBucket"_s), Qt::LeftButton);
    EXPECT_EQ(MessageBoxScript::takeShown().value(0).section(u": "_s, 0, 0), u"Delete avatars?"_s);
    QTest::mouseClick(card.findChild<QToolButton *>(u"refreshBuckets"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return card.storage() && !card.storage()->buckets().empty(); }))
        << error();
    EXPECT_EQ(card.findChildren<QWidget *>(u"bucket"_s).size(), 1) << "declined: the bucket stays";
    EXPECT_EQ(card.findChild<QLabel *>(u"bucketNameLabel"_s)->text(), u"avatars"_s);
    EXPECT_EQ(home->activity().front().text, u"Created bucket avatars"_s) << "no delete recorded";
}

} // namespace
} // namespace kiv
