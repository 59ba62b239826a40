// A page lives only while it is chosen and works only while it is on screen: leaving it deletes
// it with its filters and selections, hiding the window to the tray stops its timers and its
// reads until the window comes back, and a window it opened stays open when it goes.
#include "app/shell/MainWindow.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileSystemWatcher>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "MailHome.h"
#include "ModelInHome.h"
#include "app/views/mail/MailMessageWindow.h"
#include "app/views/mail/MailView.h"
#include "core/services/registry/ServiceManager.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

/// The timers running and the file watchers watching under `page`, by their owner's class.
QStringList runningTimers(const QWidget *page)
{
    QStringList running;
    for (const QTimer *timer : page->findChildren<QTimer *>()) {
        if (timer->isActive()) {
            running << timer->parent()->metaObject()->className();
        }
    }
    for (const QFileSystemWatcher *watcher : page->findChildren<QFileSystemWatcher *>()) {
        if (!watcher->files().isEmpty() || !watcher->directories().isEmpty()) {
            running << watcher->parent()->metaObject()->className() + u" watcher"_s;
        }
    }
    return running;
}

/// Counts the opens and reads of the files in some folders (and of the folders themselves, a
/// listing included), whoever in this process makes them.
class ReadWatch
{
public:
    ReadWatch()
        : m_descriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {}
    ~ReadWatch() { ::close(m_descriptor); }
    ReadWatch(const ReadWatch &) = delete;
    ReadWatch &operator=(const ReadWatch &) = delete;

    bool watch(const QString &folder)
    {
        return ::inotify_add_watch(m_descriptor, QFile::encodeName(folder).constData(),
                                   IN_OPEN | IN_ACCESS) >= 0;
    }

    /// The reads since the last call.
    int take()
    {
        int reads = 0;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t size = 0; (size = ::read(m_descriptor, buffer, sizeof buffer)) > 0;) {
            for (char *at = buffer; at < buffer + size;) {
                const auto *event = reinterpret_cast<const inotify_event *>(at);
                ++reads;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return reads;
    }

private:
    int m_descriptor = -1;
};

/// The reads `watch` sees while the event loop runs for longer than the longest of the pages'
/// periods (the log discovery's 5 s): proving that nothing happens takes that long.
int readsWhileIdle(ReadWatch &watch)
{
    watch.take();
    QElapsedTimer waited;
    waited.start();
    test::waitUntil([&] { return waited.elapsed() > 6'000; }, 10s);
    return watch.take();
}

TEST(PageLifecycle, TheTrayStopsEveryPollingPageAndLeavingDeletesIt)
{
    test::ModelInHome home;
    // A PHP site gives the debugger its capture folder to follow and the logs their sources.
    const Site shop =
        home.addSite(u"shop"_s, {{u"index.php"_s, "<?php echo 'shop';"},
                                 {u"storage/logs/laravel.log"_s, "[2026-01-01 10:00:00] local.INFO: up\n"}});
    MainWindow window(&home.model());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    struct Case
    {
        const char *label;
        Destination destination;
        /// What the page reads over and over while shown: the site's log, the capture folder.
        std::function<QString(QWidget &page)> followed;
    };
    const auto logFolder = [&shop](QWidget &) { return shop.path + u"/storage/logs"_s; };
    const auto captureFolder = [](QWidget &page) {
        const auto *label = page.findChild<QLabel *>(u"captureFolder"_s);
        return label ? label->text() : QString();
    };
    const Case cases[] = {{"logs", Destination::logs, logFolder},
                          {"debugger", Destination::debugger, captureFolder},
                          {"services", Destination::services, {}},
                          {"mail", Destination::mail, {}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        home->viewState().setSelection(c.destination);
        QPointer<QWidget> page = window.currentPage();
        ASSERT_FALSE(page.isNull());
        EXPECT_EQ(window.page(c.destination), page.data());
        const bool polls = c.destination != Destination::mail; // no mail service runs here
        if (polls) {
            ASSERT_TRUE(test::waitUntil([&] { return !runningTimers(page).isEmpty(); }, 30s));
        }
        ReadWatch reads;
        if (c.followed) {
            QString folder;
            ASSERT_TRUE(test::waitUntil([&] { return !(folder = c.followed(*page)).isEmpty(); }, 30s));
            ASSERT_TRUE(QDir().mkpath(folder));
            ASSERT_TRUE(reads.watch(folder)) << folder.toStdString();
            ASSERT_TRUE(test::waitUntil([&] { return reads.take() > 0; }, 30s)) << "shown, the page reads";
        }

        window.hide(); // to the tray
        EXPECT_EQ(runningTimers(page), QStringList()) << "nothing is read while the window is in the tray";
        if (c.followed) {
            EXPECT_EQ(readsWhileIdle(reads), 0) << "in the tray";
        }
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        if (polls) {
            EXPECT_TRUE(test::waitUntil([&] { return !runningTimers(page).isEmpty(); }, 30s))
                << "back from the tray, the page follows its sources again";
        }
        if (c.followed) {
            EXPECT_TRUE(test::waitUntil([&] { return reads.take() > 0; }, 30s)) << "back from the tray";
        }

        home->viewState().setSelection(Destination::sites);
        // The shell deletes a page left once control is back in the event loop; a test runs
        // inside the loop, so the deletion is let through here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(page.isNull()) << "a page left is deleted, its work with it";
        EXPECT_EQ(window.page(c.destination), nullptr);
        if (c.followed) {
            EXPECT_EQ(readsWhileIdle(reads), 0) << "after leaving the page";
        }
    }
}

/// One plain message handed to the catcher's SMTP port, as an application's mailer does.
void sendMail(int smtpPort, const QString &subject)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString message = folder.filePath(u"message.eml"_s);
    test::writeFile(message, (u"From: shop@example.test\r\nTo: ada@example.test\r\nSubject: "_s + subject +
                              u"\r\n\r\nA plain note.\r\n"_s)
                                 .toUtf8());
    QProcess curl;
    curl.start(u"curl"_s, {u"-s"_s, u"--url"_s, u"smtp://127.0.0.1:%1"_s.arg(smtpPort), u"--mail-from"_s,
                           u"shop@example.test"_s, u"--mail-rcpt"_s, u"ada@example.test"_s,
                           u"--upload-file"_s, message});
    ASSERT_TRUE(curl.waitForFinished(60'000));
    ASSERT_EQ(curl.exitCode(), 0) << curl.readAllStandardError().toStdString();
}

TEST(PageLifecycle, AMessageWindowStaysOpenWhenItsPageIsLeft)
{
    test::MailHome mail;
    MainWindow window(&mail.model());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    mail.model().viewState().setSelection(Destination::mail);
    auto *page = qobject_cast<MailView *>(window.currentPage());
    ASSERT_NE(page, nullptr);
    QTest::mouseClick(page->findChild<QPushButton *>(u"startMailService"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !page->isSettingUp(); }, 240s));
    ASSERT_EQ(mail.model().services().instances().size(), 1u);
    sendMail(*mail.model().services().instances().front().secondaryPort, u"Order shipped"_s);
    const auto openFirstMessage = [&](MailView &shown) {
        auto *list = shown.findChild<QListView *>(u"mailList"_s);
        ASSERT_TRUE(test::waitUntil([&] { return list->model()->rowCount() == 1; }, 30s));
        const QPoint centre = list->visualRect(list->model()->index(0, 0)).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, centre);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, centre);
    };
    openFirstMessage(*page);
    QPointer<MailMessageWindow> message = window.findChild<MailMessageWindow *>();
    ASSERT_FALSE(message.isNull());
    ASSERT_TRUE(test::waitUntil([&] { return message->message().has_value(); }, 30s));
    ASSERT_TRUE(message->isVisible());

    QPointer<QWidget> left = page;
    mail.model().viewState().setSelection(Destination::sites);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(left.isNull());
    ASSERT_FALSE(message.isNull()) << "the message window lives on beside the main window";
    EXPECT_TRUE(message->isVisible());
    EXPECT_EQ(message->windowTitle(), u"Order shipped"_s);

    // The next Mail page brings the open window forward instead of opening a second one.
    mail.model().viewState().setSelection(Destination::mail);
    page = qobject_cast<MailView *>(window.currentPage());
    ASSERT_NE(page, nullptr);
    openFirstMessage(*page);
    EXPECT_EQ(window.findChildren<MailMessageWindow *>().size(), 1);
    message->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(message.isNull()) << "closing it is what ends it";
}

TEST(PageLifecycle, FiltersDoNotOutliveThePage)
{
    test::ModelInHome home;
    MainWindow window(&home.model());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    for (const auto &[destination, field] :
         {std::pair{Destination::logs, u"logSearch"_s}, std::pair{Destination::dumps, u"dumpSearch"_s}}) {
        SCOPED_TRACE(field.toStdString());
        home->viewState().setSelection(destination);
        auto *search = window.currentPage()->findChild<QLineEdit *>(field);
        ASSERT_NE(search, nullptr);
        QTest::keyClicks(search, u"timeout"_s);
        home->viewState().setSelection(Destination::sites);
        home->viewState().setSelection(destination);
        search = window.currentPage()->findChild<QLineEdit *>(field);
        ASSERT_NE(search, nullptr);
        EXPECT_EQ(search->text(), QString()) << "coming back shows the page afresh";
    }
}

} // namespace
} // namespace kiv
