// The Mail page against a mail service KIV really sets up and starts (the catcher's stand-in,
// packed as the engine), fed over SMTP by a PHP site and by PHP's own mail(): the list,
// its search and polling, the detail's five formats, the offline preview that shows the inline
// image and refuses the remote one, the attachment saved byte for byte, and deletion.
#include "app/views/mail/MailView.h"

#include <QAction>
#include <QBuffer>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "MailHome.h"
#include "ModelInHome.h"
#include "app/model/AppSiteStart.h"
#include "app/model/Destination.h"
#include "app/shell/AreaContexts.h"
#include "app/shell/DestinationListModel.h"
#include "app/shell/MainWindow.h"
#include "app/support/CopyButton.h"
#include "app/support/EmptyPanel.h"
#include "app/support/FileDialogs.h"
#include "app/support/MessageBoxes.h"
#include "app/support/WebViews.h"
#include "app/views/mail/InspectorMailHTML.h"
#include "app/views/mail/MailConnectionSheet.h"
#include "app/views/mail/MailMessageDetailView.h"
#include "app/views/mail/MailMessageWindow.h"
#include "app/views/mail/MailRequestInterceptor.h"
#include "core/inspector/InspectorMailClient.h"
#include "core/inspector/InspectorMailInbox.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sites/Site.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

using test::MailHome;

/// PHP's own mail() handing its message to an SMTP submitter (curl), as an application whose
/// sendmail_path points at the catcher does.
void sendWithPHP(const ServiceInstance &service, const QString &folder, const QString &script)
{
    const QString file = folder + u"/send.php"_s;
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(script.toUtf8());
    out.close();
    // No SMTP login: the catcher files the message under no inbox name.
    const QString submitter = u"curl -s --url smtp://127.0.0.1:%1 --mail-from billing@example.test "
                              "--mail-rcpt ada@example.test --upload-file -"_s.arg(*service.secondaryPort);
    QProcess php;
    php.setWorkingDirectory(folder);
    php.start(u"php8.2"_s, {u"-n"_s, u"-d"_s, u"sendmail_path="_s + submitter, file});
    ASSERT_TRUE(php.waitForFinished(60'000));
    ASSERT_EQ(php.exitCode(), 0) << php.readAllStandardError().toStdString()
                                 << php.readAllStandardOutput().toStdString();
    ASSERT_EQ(php.readAllStandardOutput().trimmed(), "sent");
}

QByteArray pngBytes()
{
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

/// A PHP site's page that sends an HTML mail with an inline logo, a remote tracker image and a
/// PDF-like attachment to the catcher's SMTP port, as a PHPMailer-style SMTP client does, and
/// prints "sent".
QByteArray welcomePage(int smtpPort, quint16 remotePort)
{
    return uR"PHP(<?php
function smtp($port, $from, $to, $data) {
    $s = fsockopen('127.0.0.1', $port, $errno, $errstr, 10);
    if (!$s) { return false; }
    $read = function () use ($s) {
        $all = '';
        while (($line = fgets($s)) !== false) { $all .= $line; if (strlen($line) < 4 || $line[3] === ' ') { break; } }
        return $all;
    };
    $read();
    $commands = ["EHLO shop.test", "AUTH PLAIN " . base64_encode("\0shop\0secret"), "MAIL FROM:<$from>",
                 "RCPT TO:<$to>", "DATA"];
    foreach ($commands as $command) {
        fwrite($s, "$command\r\n");
        $answer = $read();
        if ($answer === '' || $answer[0] === '4' || $answer[0] === '5') { return false; }
    }
    fwrite($s, str_replace("\n.", "\n..", $data) . "\r\n.\r\n");
    $answer = $read();
    fwrite($s, "QUIT\r\n");
    fclose($s);
    return $answer !== '' && $answer[0] === '2';
}
$logo = chunk_split(base64_encode(file_get_contents(__DIR__ . '/logo.png')));
$report = chunk_split(base64_encode(file_get_contents(__DIR__ . '/report.bin')));
$html = '<h1>Welcome, Ada</h1><p><img id="logo" src="cid:logo@shop"></p>'
      . '<p><img id="tracker" src="http://127.0.0.1:%2/tracker.png"></p><p>Your order ships today.</p>';
$message = "From: Shop <shop@example.test>\r\nTo: Ada <ada@example.test>\r\nSubject: Welcome to the shop\r\n"
      . "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
      . "--outer\r\nContent-Type: multipart/related; boundary=\"inner\"\r\n\r\n"
      . "--inner\r\nContent-Type: text/html; charset=utf-8\r\n\r\n$html\r\n"
      . "--inner\r\nContent-Type: image/png\r\nContent-ID: <logo@shop>\r\nContent-Disposition: inline; filename=\"logo.png\"\r\n"
      . "Content-Transfer-Encoding: base64\r\n\r\n$logo\r\n--inner--\r\n"
      . "--outer\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nWelcome, Ada. Your order ships today.\r\n"
      . "--outer\r\nContent-Type: application/pdf; name=\"invoices/report.pdf\"\r\n"
      . "Content-Disposition: attachment; filename=\"invoices/report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      . "$report\r\n--outer--\r\n";
echo smtp(%1, 'shop@example.test', 'ada@example.test', $message) ? "sent" : "failed";
)PHP"_s.arg(smtpPort)
        .arg(remotePort)
        .toUtf8();
}

QString plainScript(const QString &subject)
{
    return uR"PHP(<?php
echo mail('ada@example.test', '%1', "A plain text note.", "From: billing@example.test") ? "sent" : "failed";
)PHP"_s.arg(subject);
}

QListView *list(QWidget &page)
{
    return page.findChild<QListView *>(u"mailList"_s);
}

TEST(MailView, ShowsWhatPHPSentOfflineSavesItsAttachmentSearchesAndDeletes)
{
    MailHome mail;
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QByteArray report(5'000, '\0');
    for (int index = 0; index < report.size(); ++index) {
        report[index] = static_cast<char>((index * 37) % 256);
    }
    QTcpServer remote; // what the remote image would reach
    ASSERT_TRUE(remote.listen(QHostAddress::LocalHost));

    MailView page(mailContextOf(mail.model()));
    page.resize(test::firstRunPageSize(mail.model()));
    page.show();
    // Set-up registers the service, installs the engine from the package origin and starts it.
    auto *start = page.findChild<QPushButton *>(u"startMailService"_s);
    EXPECT_EQ(page.findChild<EmptyPanel *>(u"mailSetUpPanel"_s)->title(), u"Your local inbox"_s);
    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_FALSE(start->isEnabled()) << "one set-up at a time";
    EXPECT_EQ(start->text(), u"Preparing Mail…"_s);
    ASSERT_TRUE(test::waitUntil([&] { return !page.isSettingUp(); }, 240s));
    ASSERT_EQ(page.error(), std::nullopt) << page.error()->toStdString();
    ASSERT_EQ(mail.model().services().instances().size(), 1u);
    const ServiceInstance service = mail.model().services().instances().front();
    EXPECT_EQ(service.name, u"KIV Mail"_s);
    EXPECT_EQ(service.version, u"Default"_s);
    EXPECT_TRUE(service.autoStart);
    ASSERT_TRUE(page.isRunning());
    EXPECT_EQ(page.configuration().split(u'\n').value(2), u"MAIL_PORT=%1"_s.arg(*service.secondaryPort));
    ASSERT_TRUE(
        test::waitUntil([&] { return page.inboxState().sourceID().has_value() && !page.isLoading(); }, 30s));
    auto *placeholder = page.findChild<QWidget *>(u"mailPlaceholder"_s);
    EXPECT_TRUE(placeholder->isVisible());
    EXPECT_TRUE(page.findChild<QAction *>(u"refreshMail"_s)->isEnabled());
    EXPECT_FALSE(page.findChild<QAction *>(u"deleteMessage"_s)->isEnabled());

    // Off screen (the window in the tray) the inbox is not polled.
    const auto polling = [&mail] {
        const QList<QTimer *> timers = mail.model().mailInbox().findChildren<QTimer *>();
        return std::any_of(timers.begin(), timers.end(),
                           [](const QTimer *timer) { return timer->isActive(); });
    };
    ASSERT_TRUE(test::waitUntil(polling, 10s));
    page.hide();
    EXPECT_FALSE(polling());

    // A PHP site sends the message when its page is asked for.
    const Site shop = mail.home->addSite(
        u"shop"_s, {{u"index.php"_s, welcomePage(*service.secondaryPort, remote.serverPort())},
                    {u"logo.png"_s, pngBytes()},
                    {u"report.bin"_s, report}});
    test::awaitWithin(mail.model().siteStart().startSiteProcess(shop, false));
    ASSERT_EQ(test::httpRequest(static_cast<quint16>(shop.port), "/").body, "sent");
    // Back on screen the inbox is read at once, then polled again.
    page.show();
    ASSERT_TRUE(test::waitUntil([&] { return list(page)->model()->rowCount() == 1; }, 10s));
    const QString row = list(page)->model()->index(0, 0).data().toString();
    EXPECT_TRUE(row.contains(u"Shop\nWelcome to the shop\nWelcome, Ada."_s)) << row.toStdString();
    EXPECT_EQ(page.inboxes(), (QStringList{u"All Inboxes"_s, u"shop"_s})) << "the SMTP login names the inbox";

    list(page)->setCurrentIndex(list(page)->model()->index(0, 0));
    ASSERT_TRUE(test::waitUntil([&] { return page.findChild<MailMessageDetailView *>() != nullptr; }, 30s));
    auto *detail = page.findChild<MailMessageDetailView *>();
    ASSERT_TRUE(test::waitUntil([&] { return detail->preview().has_value(); }, 30s));
    EXPECT_EQ(detail->preview()->embeddedImages, 1);
    InspectorMailHTML *html = detail->htmlPreview();
    ASSERT_TRUE(test::waitUntil([&] { return html->state() == MailPreviewLoadState::loaded; }, 30s));
    const QUrl tracker(u"http://127.0.0.1:%1/tracker.png"_s.arg(remote.serverPort()));
    // Refused twice over: by the document's content policy, and by the interceptor.
    ASSERT_TRUE(test::waitUntil([&] { return !html->policyRefusals().isEmpty(); }, 30s));
    EXPECT_TRUE(html->policyRefusals().front().contains(tracker.toString()));
    // The inline image is drawn, the remote one is not (the page's own scripts stay off; this
    // runs in the application's isolated world).
    std::optional<QString> widths;
    html->view()->runScript(
        u"document.getElementById('logo').naturalWidth + ',' + document.getElementById('tracker').naturalWidth"_s,
        [&widths](const QVariant &value) { widths = value.toString(); });
    ASSERT_TRUE(test::waitUntil([&] { return widths.has_value(); }, 30s));
    EXPECT_EQ(*widths, u"8,0"_s);
    EXPECT_TRUE(page.findChild<QLabel *>(u"previewInformation"_s)
                    ->text()
                    .startsWith(u"Offline web preview · Scripts and remote content blocked"_s));
    EXPECT_EQ(html->geometry(), detail->findChild<QScrollArea *>(u"previewScroll"_s)->viewport()->rect());
    test::saveScreenScreenshot(page, u"mail"_s, u"mail-page"_s, html);
    // The same HTML without its policy still reaches nothing: the interceptor refuses it.
    html->view()->setHtml(detail->preview()->html);
    ASSERT_TRUE(test::waitUntil([&] { return !html->refused().isEmpty(); }, 30s));
    EXPECT_EQ(html->refused(), QList<QUrl>{tracker});
    EXPECT_FALSE(remote.waitForNewConnection(0)) << "nothing remote is ever fetched";

    // The attachment goes through the save dialog, named by its last component.
    FileDialogScript::script();
    const QString saved = folder.filePath(u"saved.pdf"_s);
    FileDialogScript::answerNext(saved);
    auto *attachment = detail->findChild<QToolButton *>(u"attachment-2"_s);
    ASSERT_NE(attachment, nullptr);
    EXPECT_EQ(attachment->text(), u"invoices/report.pdf"_s);
    QTest::mouseClick(attachment, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo(saved).size() == report.size(); }, 30s));
    QFile written(saved);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), report);
    const std::vector<FileRequest> asked = FileDialogScript::takeRequests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked.front().suggestedName, u"report.pdf"_s);

    // A double click opens the message in a window of its own; the page's selection stays.
    const QModelIndex first = list(page)->model()->index(0, 0);
    const QPoint centre = list(page)->visualRect(first).center();
    QTest::mouseClick(list(page)->viewport(), Qt::LeftButton, {}, centre);
    QTest::mouseDClick(list(page)->viewport(), Qt::LeftButton, {}, centre);
    auto *window = page.findChild<MailMessageWindow *>();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->identity(),
              (InspectorMailWindowID{service.id, first.data(Qt::UserRole + 1).toString()}));
    ASSERT_TRUE(test::waitUntil([&] { return window->message().has_value(); }, 30s));
    EXPECT_EQ(window->windowTitle(), u"Welcome to the shop"_s);
    EXPECT_GE(window->minimumWidth(), 500);
    ASSERT_TRUE(test::waitUntil(
        [&] { return window->findChild<InspectorMailHTML *>()->state() == MailPreviewLoadState::loaded; },
        30s));
    EXPECT_EQ(window->findChild<InspectorMailHTML *>()->geometry(),
              window->findChild<QScrollArea *>(u"previewScroll"_s)->viewport()->rect());
    test::saveScreenScreenshot(*window, u"mail"_s, u"mail-message-window"_s,
                               window->findChild<InspectorMailHTML *>());
    QTest::mouseDClick(list(page)->viewport(), Qt::LeftButton, {}, centre);
    EXPECT_EQ(page.findChildren<MailMessageWindow *>().size(), 1) << "the open window comes forward";
    window->close();
    EXPECT_EQ(page.inboxState().selection, first.data(Qt::UserRole + 1).toString());

    // The other formats, each fetched or read from the message.
    const struct
    {
        const char *format;
        QString expected;
    } formats[] = {{"Text", u"Welcome, Ada. Your order ships today."_s},
                   {"HTML", u"<h1>Welcome, Ada</h1>"_s},
                   {"Headers", u"\"From\""_s},
                   {"Raw", u"Subject: Welcome to the shop"_s}};
    auto *text = detail->findChild<QPlainTextEdit *>(u"messageText"_s);
    for (const auto &format : formats) {
        SCOPED_TRACE(format.format);
        QTest::mouseClick(detail->findChild<QToolButton *>(u"format"_s + QLatin1String(format.format)),
                          Qt::LeftButton);
        EXPECT_TRUE(text->isVisible());
        ASSERT_TRUE(test::waitUntil([&] { return text->toPlainText().contains(format.expected); }, 30s))
            << text->toPlainText().toStdString();
        test::saveScreenshot(page, u"mail"_s,
                             u"mail-detail-"_s + QString::fromLatin1(format.format).toLower());
    }
    EXPECT_FALSE(detail->findChild<QWidget *>(u"previewWidth"_s)->isEnabled());
    QTest::mouseClick(detail->findChild<QToolButton *>(u"formatPreview"_s), Qt::LeftButton);
    EXPECT_TRUE(detail->findChild<QWidget *>(u"previewWidth"_s)->isEnabled());
    EXPECT_TRUE(page.error() == std::nullopt) << page.error()->toStdString();

    // Search narrows the list; the catcher runs it.
    sendWithPHP(service, folder.path(), plainScript(u"Invoice 2041"_s));
    ASSERT_TRUE(test::waitUntil([&] { return list(page)->model()->rowCount() == 2; }, 10s));
    // The inbox filter: "All Inboxes", then the inbox names in order, applied to the fetched page.
    EXPECT_EQ(page.inboxes(), (QStringList{u"All Inboxes"_s, u"Unsorted"_s, u"shop"_s}));
    auto *inboxPicker = page.findChild<QComboBox *>(u"inboxPicker"_s);
    QTest::keyClick(inboxPicker, Qt::Key_Down);
    ASSERT_EQ(list(page)->model()->rowCount(), 1);
    EXPECT_TRUE(list(page)->model()->index(0, 0).data().toString().contains(u"Invoice 2041"_s));
    QTest::keyClick(inboxPicker, Qt::Key_Up);
    ASSERT_EQ(list(page)->model()->rowCount(), 2);
    QTest::keyClicks(page.findChild<QLineEdit *>(u"mailSearch"_s), u"Invoice"_s);
    ASSERT_TRUE(test::waitUntil([&] { return list(page)->model()->rowCount() == 1; }, 10s));
    EXPECT_TRUE(list(page)->model()->index(0, 0).data().toString().contains(u"Invoice 2041"_s));
    EXPECT_EQ(page.message(), std::nullopt) << "the selection is no longer listed";
    page.findChild<QLineEdit *>(u"mailSearch"_s)->clear();
    ASSERT_TRUE(test::waitUntil([&] { return list(page)->model()->rowCount() == 2; }, 10s));

    // Deleting the selected message removes it from the catcher, after the confirmation.
    list(page)->setCurrentIndex(list(page)->model()->index(0, 0));
    const QString invoice = list(page)->model()->index(0, 0).data(Qt::UserRole + 1).toString();
    ASSERT_TRUE(test::waitUntil([&] { return page.message().has_value(); }, 30s));
    MessageBoxScript::script();
    MessageBoxScript::answerNext(true);
    page.findChild<QAction *>(u"deleteMessage"_s)->trigger();
    ASSERT_TRUE(test::waitUntil([&] { return list(page)->model()->rowCount() == 1; }, 30s));
    EXPECT_EQ(MessageBoxScript::takeShown(),
              QStringList{u"Delete this test message?: This removes the selected message and its attachments "
                          "from the local inbox."_s});
    InspectorMailClient client(service.port);
    const InspectorMailPage left = test::awaitWithin(client.messages(QString(), 0));
    ASSERT_EQ(left.messages.size(), 1u);
    EXPECT_NE(left.messages.front().id, invoice);
    EXPECT_EQ(page.message(), std::nullopt);

    // Emptying the inbox deletes exactly the reviewed messages: one that arrives while the
    // question is open stays.
    sendWithPHP(service, folder.path(), plainScript(u"Receipt 7"_s));
    ASSERT_TRUE(test::waitUntil([&] { return list(page)->model()->rowCount() == 2; }, 10s));
    auto *empty = page.findChild<QAction *>(u"emptySelectedInbox"_s);
    ASSERT_TRUE(empty->isEnabled());
    MessageBoxScript::holdNext();
    empty->trigger();
    EXPECT_FALSE(empty->isEnabled()) << "one review at a time";
    ASSERT_TRUE(test::waitUntil([] { return MessageBoxScript::isHolding(); }, 30s));
    EXPECT_EQ(MessageBoxScript::takeShown(),
              QStringList{u"Delete 2 reviewed messages?: This removes the reviewed messages and attachments "
                          "from all inboxes in KIV Mail. Messages arriving after this review are kept."_s});
    sendWithPHP(service, folder.path(), plainScript(u"Late arrival"_s));
    MessageBoxScript::answerHeld(true);
    ASSERT_TRUE(test::waitUntil([&] { return list(page)->model()->rowCount() == 1; }, 30s));
    const InspectorMailPage kept = test::awaitWithin(client.messages(QString(), 0));
    ASSERT_EQ(kept.messages.size(), 1u);
    EXPECT_EQ(kept.messages.front().subject, u"Late arrival"_s);
    EXPECT_EQ(page.error(), std::nullopt);
}

TEST(MailMessageDetailView, ShowsISODatesInTheUsersLocaleAndOtherTextAsItIs)
{
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const QDateTime instant(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::UTC);
    // The abbreviated month, no weekday, the short time.
    const QString localized = QLocale().toString(instant.toLocalTime().date(), u"MMM d, yyyy"_s) + u' ' +
                              QLocale().toString(instant.toLocalTime().time(), QLocale::ShortFormat);
    const struct
    {
        QString text;
        QString shown;
    } cases[] = {{u"2026-03-04T05:06:07.123Z"_s, localized},
                 {u"2026-03-04T05:06:07Z"_s, localized},
                 {u"Wed, 4 Mar 2026 05:06:07 +0000"_s, u"Wed, 4 Mar 2026 05:06:07 +0000"_s}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(MailMessageDetailView::formattedDate(c.text), c.shown);
    }
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // The locale's own order and words: no weekday, the month's short name.
    const QString german = MailMessageDetailView::formattedDate(u"2026-03-04T05:06:07Z"_s);
    EXPECT_TRUE(german.startsWith(u"4. März 2026 "_s)) << german.toStdString();
    QLocale::setDefault(previous);
}

TEST(MailMessageDetailView, ThePreviewFillsItsPaneWhenShownResizedAndForTheNextMessage)
{
    WebViews webViews;
    // Nothing listens there: the fetched preview fails, and the message's own HTML is shown.
    auto client = std::make_shared<InspectorMailClient>(test::freeLoopbackPort());
    const InspectorMailMessage message{.id = u"m1"_s,
                                       .subject = u"Welcome"_s,
                                       .html = u"<h1>Welcome, Ada</h1><p>Your order ships today.</p>"_s};
    QWidget host;
    auto *column = new QVBoxLayout(&host);
    auto *detail = new MailMessageDetailView(
        LaunchReporter{}, webViews, message, client, [](QString) {}, &host);
    column->addWidget(detail);
    host.resize(900, 640);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    QWidget *pane = detail->findChild<QScrollArea *>(u"previewScroll"_s)->viewport();
    InspectorMailHTML *html = detail->htmlPreview();
    const auto fillsPane = [&] { return pane->width() > 600 && html->geometry() == pane->rect(); };
    ASSERT_TRUE(test::waitUntil([&] { return html->state() == MailPreviewLoadState::loaded; }, 60s));
    EXPECT_TRUE(fillsPane()) << "preview " << html->width() << "x" << html->height() << " in a pane of "
                             << pane->width() << "x" << pane->height();
    test::saveScreenScreenshot(host, u"mail"_s, u"mail-preview"_s, html);

    host.resize(1200, 800);
    ASSERT_TRUE(test::waitUntil([&] { return pane->width() > 900; }, 10s));
    EXPECT_TRUE(fillsPane()) << "after a resize";

    InspectorMailMessage next = message;
    next.id = u"m2"_s;
    next.html = u"<p>The next message.</p>"_s;
    detail->setMessage(next);
    EXPECT_TRUE(fillsPane()) << "for the next message";

    // A chosen width narrower than the pane keeps the pane's height.
    auto *widthPicker = detail->findChild<QComboBox *>(u"previewWidth"_s);
    widthPicker->setCurrentIndex(1);
    EXPECT_EQ(html->size(), QSize(390, pane->height()));
}

TEST(MailMessageWindow, TellsWhenItsMailServiceIsGone)
{
    test::ModelInHome home;
    home.load();
    MailMessageWindow window(home.model().runner().reporter(), home.model().services(),
                             home.model().webViews(), InspectorMailWindowID{QUuid::createUuid(), u"m1"_s});
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    window.show();
    auto *unavailable = window.findChild<EmptyPanel *>(u"messageUnavailable"_s);
    ASSERT_TRUE(test::waitUntil([&] { return unavailable->isVisible(); }, 30s));
    EXPECT_EQ(unavailable->title(), u"Message unavailable"_s);
    EXPECT_EQ(unavailable->description(), u"The mail service for this message is no longer available."_s);
    EXPECT_EQ(window.windowTitle(), u"Message"_s);
    test::saveScreenshot(window, u"mail"_s, u"mail-message-unavailable"_s);
}

TEST(InspectorMailHTML, RetriesAFailureOnceSilentlyThenOffersRetry)
{
    WebViews webViews;
    InspectorMailHTML preview(webViews);
    preview.resize(600, 400);
    preview.show();
    preview.setHTML(u"<p><a id=\"away\" href=\"https://example.com/\">away</a> Hello</p>"_s);
    ASSERT_TRUE(test::waitUntil([&] { return preview.state() == MailPreviewLoadState::loaded; }, 60s));
    EXPECT_EQ(preview.attempts(), 1);
    preview.setHTML(u"<p><a id=\"away\" href=\"https://example.com/\">away</a> Hello</p>"_s);
    EXPECT_EQ(preview.attempts(), 1) << "the same input never reloads";
    // A document the engine cannot take (its inline form is limited to 2 MB) fails; the first
    // failure is retried silently, the second is shown, and "Retry Preview" starts afresh.
    QSignalSpy states(&preview, &InspectorMailHTML::stateChanged);
    preview.setHTML(u"<p>"_s + QString(3'000'000, u'x') + u"</p>"_s);
    ASSERT_TRUE(test::waitUntil([&] { return preview.state() == MailPreviewLoadState::failed; }, 60s));
    EXPECT_EQ(preview.attempts(), 3);
    EXPECT_EQ(preview.failure(), u"The web engine could not display this message."_s);
    for (const QList<QVariant> &state : states.mid(0, states.size() - 1)) {
        EXPECT_NE(state.front().value<MailPreviewLoadState>(), MailPreviewLoadState::failed)
            << "the first failure is never shown";
    }
    auto *panel = preview.findChild<QWidget *>(u"previewFailure"_s);
    EXPECT_TRUE(panel->isVisible());
    test::saveScreenshot(preview, u"mail"_s, u"mail-preview-unavailable"_s);
    QTest::mouseClick(preview.findChild<QPushButton *>(u"retryPreview"_s), Qt::LeftButton);
    EXPECT_EQ(preview.state(), MailPreviewLoadState::loading);
    ASSERT_TRUE(test::waitUntil([&] { return preview.state() == MailPreviewLoadState::failed; }, 60s));
    EXPECT_EQ(preview.attempts(), 5) << "a retry brings back the one automatic retry";
}

TEST(MailView, OpensFromTheSidebarOffersSetUpAndTellsWhyItFailed)
{
    test::ModelInHome home;
    home.load();
    MainWindow window(&home.model());
    window.resize(MainWindow::firstRunSize);
    window.show();
    auto *sidebar = window.findChild<QListView *>(u"sidebar"_s);
    sidebar->setCurrentIndex(sidebar->model()->index(DestinationListModel::row(Destination::mail), 0));
    auto *page = window.findChild<MailView *>();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->isVisible());
    auto *setUp = page->findChild<QWidget *>(u"mailSetUp"_s);
    EXPECT_TRUE(setUp->isVisible());
    EXPECT_FALSE(page->findChild<QAction *>(u"refreshMail"_s)->isEnabled());
    EXPECT_FALSE(page->findChild<QAction *>(u"openMailpit"_s)->isEnabled());
    EXPECT_EQ(page->refreshKey(), u"none-false-"_s);
    EXPECT_EQ(page->findChild<EmptyPanel *>(u"mailSetUpPanel"_s)->title(), u"Your local inbox"_s);
    test::saveScreenshot(window, u"mail"_s, u"mail-set-up"_s);

    // The connection details open without any service, with the default SMTP port.
    QTest::mouseClick(page->findChild<QPushButton *>(u"connectionDetails"_s), Qt::LeftButton);
    auto *sheet = page->findChild<QDialog *>(u"mailConnectionSheet"_s);
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return sheet->isVisible(); }));
    EXPECT_EQ(sheet->findChild<QLabel *>(u"mailConfiguration"_s)->text(),
              u"MAIL_MAILER=smtp\nMAIL_HOST=127.0.0.1\nMAIL_PORT=1025\nMAIL_USERNAME=\"${APP_NAME}\"\n"
              "MAIL_PASSWORD=zvr\nMAIL_SCHEME=null\nMAIL_ENCRYPTION=null"_s);
    test::saveScreenshot(*sheet, u"mail"_s, u"mail-connection-sheet"_s);
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"mailConnectionDone"_s), Qt::LeftButton);
    EXPECT_TRUE(
        test::waitUntil([&] { return page->findChild<QDialog *>(u"mailConnectionSheet"_s) == nullptr; }));

    // A stopped service: set-up starts it rather than registering another, and a failed engine
    // installation is told in the banner with the manager's sentence while the panel stays.
    const ServiceInstance stopped = home->services().create(ServiceKind::mailpit, u"Shop Mail"_s,
                                                            std::nullopt, u"Default"_s, false, u"kiv"_s);
    ASSERT_TRUE(test::waitUntil([&] {
        return page->findChild<EmptyPanel *>(u"mailSetUpPanel"_s)->title() == u"Mail service is stopped"_s;
    }));
    QTest::mouseClick(page->findChild<QPushButton *>(u"startMailService"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !page->isSettingUp(); }, 60s));
    ASSERT_TRUE(page->error().has_value());
    EXPECT_EQ(*page->error(), home->services().lastError().value_or(u"Mailpit could not be installed."_s));
    EXPECT_TRUE(page->findChild<QWidget *>(u"mailError"_s)->isVisible());
    int symbols = 0;
    for (QLabel *label : page->findChild<QWidget *>(u"mailError"_s)->findChildren<QLabel *>()) {
        symbols += label->isVisible() && !label->pixmap().isNull() ? 1 : 0;
    }
    EXPECT_EQ(symbols, 1) << "one warning symbol before the sentence";
    EXPECT_EQ(home->services().instances().size(), 1u);
    EXPECT_EQ(home->services().instances().front().id, stopped.id);
    EXPECT_TRUE(setUp->isVisible());
}

/// A PHP script that hands `count` short messages to the catcher's SMTP port, one session each.
QString manyMessagesScript(int smtpPort, int count)
{
    return uR"PHP(<?php
function answer($s) {
    while (($line = fgets($s)) !== false && strlen($line) >= 4 && $line[3] === '-') {}
}
for ($n = 1; $n <= %2; $n++) {
    $s = fsockopen('127.0.0.1', %1, $errno, $errstr, 10);
    if (!$s) { echo "failed"; exit(1); }
    stream_set_timeout($s, 10);
    answer($s);
    foreach (["EHLO shop.test", "MAIL FROM:<a@example.test>", "RCPT TO:<b@example.test>", "DATA"] as $c) {
        fwrite($s, "$c\r\n");
        answer($s);
    }
    fwrite($s, "Subject: Note $n\r\n\r\nNote $n.\r\n.\r\n");
    answer($s);
    fwrite($s, "QUIT\r\n");
    answer($s);
    fclose($s);
}
echo "sent";
)PHP"_s.arg(smtpPort)
        .arg(count);
}

/// A PHP script that deletes every message of the catcher's API on `port` and prints "cleared".
QString clearScript(int port)
{
    return uR"PHP(<?php
$base = 'http://127.0.0.1:%1/api/v1/messages';
$list = json_decode(file_get_contents($base . '?limit=1000'), true);
$ids = array_map(fn($m) => $m['ID'], $list['messages']);
$context = stream_context_create(['http' => ['method' => 'DELETE', 'header' => "Content-Type: application/json\r\n",
                                             'content' => json_encode(['IDs' => $ids])]]);
file_get_contents($base, false, $context);
$left = json_decode(file_get_contents($base), true);
echo count($left['messages']) === 0 ? "cleared" : "left";
)PHP"_s.arg(port);
}

TEST(MailView, PicksAServiceNotesTheLatestHundredReviewsAnEmptyInboxAndAlertsInItsWindow)
{
    MailHome mail;
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    MailView page(mailContextOf(mail.model()));
    page.resize(test::firstRunPageSize(mail.model()));
    page.show();
    auto *pickerAction = page.findChild<QAction *>(u"mailServiceAction"_s);
    QTest::mouseClick(page.findChild<QPushButton *>(u"startMailService"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !page.isSettingUp(); }, 240s));
    ASSERT_EQ(page.error(), std::nullopt) << page.error()->toStdString();
    EXPECT_FALSE(pickerAction->isVisible()) << "one service: no picker";

    ServiceManager &services = mail.model().services();
    const ServiceInstance shop =
        services.create(ServiceKind::mailpit, u"Shop Mail"_s, std::nullopt, u"Default"_s, false, u"kiv"_s);
    test::awaitWithin(services.start(shop), 60s);
    ASSERT_TRUE(services.status(shop.id).isRunning());
    auto *picker = page.findChild<QComboBox *>(u"mailService"_s);
    ASSERT_TRUE(test::waitUntil([&] { return pickerAction->isVisible(); }));
    ASSERT_EQ(picker->count(), 2);
    EXPECT_EQ(picker->itemText(0), u"KIV Mail"_s);
    EXPECT_EQ(picker->itemText(1), u"Shop Mail"_s);
    EXPECT_EQ(picker->currentText(), u"KIV Mail"_s) << "the page stays on the service it uses";

    // Choosing the other service reads its inbox.
    picker->setCurrentIndex(1);
    Q_EMIT picker->activated(1);
    ASSERT_TRUE(test::waitUntil([&] { return page.instance() && page.instance()->id == shop.id; }));
    ASSERT_TRUE(
        test::waitUntil([&] { return page.inboxState().sourceID().has_value() && !page.isLoading(); }, 30s));

    // More than a page: the latest 100 are listed, with the note that search finds the rest.
    auto *latest = page.findChild<QLabel *>(u"latestNote"_s);
    EXPECT_FALSE(latest->isVisible());
    const QString script = folder.filePath(u"many.php"_s);
    QFile out(script);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(manyMessagesScript(*shop.secondaryPort, 101).toUtf8());
    out.close();
    QProcess php;
    php.start(u"php8.2"_s, {u"-n"_s, script});
    ASSERT_TRUE(php.waitForFinished(120'000));
    ASSERT_EQ(php.readAllStandardOutput().trimmed(), "sent");
    ASSERT_TRUE(test::waitUntil([&] { return list(page)->model()->rowCount() == 100; }, 20s));
    EXPECT_TRUE(latest->isVisible());
    EXPECT_EQ(latest->text(), u"Latest 100 messages · Search to find older mail"_s);
    EXPECT_EQ(page.findChild<QLabel *>(u"mailTotal"_s)->text(), u"101"_s);

    // Emptied behind the page's back (without letting the page poll in between), the reviewed
    // deletion finds nothing and says so, with nothing to confirm.
    test::writeFile(folder.filePath(u"clear.php"_s), clearScript(shop.port).toUtf8());
    QProcess clear;
    clear.start(u"php8.2"_s, {u"-n"_s, folder.filePath(u"clear.php"_s)});
    ASSERT_TRUE(clear.waitForFinished(60'000));
    ASSERT_EQ(clear.readAllStandardOutput().trimmed(), "cleared");
    MessageBoxScript::script();
    auto *empty = page.findChild<QAction *>(u"emptySelectedInbox"_s);
    ASSERT_TRUE(empty->isEnabled());
    empty->trigger();
    QStringList shown;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            shown += MessageBoxScript::takeShown();
            return !shown.isEmpty();
        },
        30s));
    EXPECT_EQ(shown,
              QStringList{u"Delete 0 reviewed messages?: This removes the reviewed messages and attachments "
                          "from all inboxes in Shop Mail. Messages arriving after this review are kept."_s});

    // A message window whose service stops under it: the failure is an alert over the message,
    // which stays shown.
    out.setFileName(script);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(manyMessagesScript(*shop.secondaryPort, 1).toUtf8());
    out.close();
    php.start(u"php8.2"_s, {u"-n"_s, script});
    ASSERT_TRUE(php.waitForFinished(60'000));
    ASSERT_TRUE(test::waitUntil([&] { return list(page)->model()->rowCount() == 1; }, 20s));
    const QPoint centre = list(page)->visualRect(list(page)->model()->index(0, 0)).center();
    QTest::mouseClick(list(page)->viewport(), Qt::LeftButton, {}, centre);
    QTest::mouseDClick(list(page)->viewport(), Qt::LeftButton, {}, centre);
    auto *window = page.findChild<MailMessageWindow *>();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return window->message().has_value(); }, 30s));
    test::awaitWithin(services.stop(shop), 60s);
    QTest::mouseClick(window->findChild<QToolButton *>(u"formatHeaders"_s), Qt::LeftButton);
    shown.clear();
    ASSERT_TRUE(test::waitUntil(
        [&] {
            shown += MessageBoxScript::takeShown();
            return !shown.isEmpty();
        },
        30s));
    EXPECT_TRUE(shown.front().startsWith(u"Mail: "_s)) << shown.front().toStdString();
    EXPECT_TRUE(window->message().has_value());
    EXPECT_TRUE(window->findChild<MailMessageDetailView *>()->isVisible()) << "the message stays shown";
    window->close();
}

// The model's inbox outlives the page: it reads only while a page shows it, and the next page
// starts afresh on the same service.
TEST(MailView, TheInboxIsReadOnlyWhileAPageShowsIt)
{
    MailHome mail;
    InspectorMailInbox &inbox = mail.model().mailInbox();
    const auto polling = [&inbox] {
        const QList<QTimer *> timers = inbox.findChildren<QTimer *>();
        return std::any_of(timers.begin(), timers.end(),
                           [](const QTimer *timer) { return timer->isActive(); });
    };
    auto page = std::make_unique<MailView>(mailContextOf(mail.model()));
    page->show();
    QTest::mouseClick(page->findChild<QPushButton *>(u"startMailService"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !page->isSettingUp(); }, 240s));
    ASSERT_EQ(page->error(), std::nullopt) << page->error()->toStdString();
    ASSERT_TRUE(test::waitUntil(polling, 10s));
    QTest::keyClicks(page->findChild<QLineEdit *>(u"mailSearch"_s), u"invoice"_s);
    EXPECT_EQ(inbox.search(), u"invoice"_s);

    page.reset();
    EXPECT_FALSE(polling()) << "a page left takes the polling with it";
    EXPECT_FALSE(inbox.isLoading());

    page = std::make_unique<MailView>(mailContextOf(mail.model()));
    page->show();
    EXPECT_EQ(inbox.search(), QString()) << "the next page starts afresh";
    ASSERT_TRUE(test::waitUntil(
        [&] { return inbox.inboxState().sourceID().has_value() && !inbox.isLoading(); }, 30s));
    EXPECT_TRUE(test::waitUntil(polling, 10s));
}

TEST(MailView, RefusesToSetUpAnEngineThePackageHostDoesNotOffer)
{
    MailHome mail(false);
    MailView page(mailContextOf(mail.model()));
    page.show();
    QTest::mouseClick(page.findChild<QPushButton *>(u"startMailService"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !page.isSettingUp(); }, 60s));
    EXPECT_EQ(page.error(),
              u"The mail engine is not available from this package host, so no mail service was set up."_s);
    EXPECT_TRUE(mail.model().services().instances().empty()) << "nothing is registered";
    EXPECT_EQ(page.findChild<EmptyPanel *>(u"mailSetUpPanel"_s)->title(), u"Your local inbox"_s);
}

TEST(MailConnectionSheet, CopiesItsLinesAndClosesWithDoneOrEscape)
{
    const QString lines = u"MAIL_MAILER=smtp\nMAIL_HOST=127.0.0.1\nMAIL_PORT=2525"_s;
    QWidget page;
    page.resize(700, 500);
    page.show();
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "escape" : "done");
        MailConnectionSheet sheet(lines, &page);
        sheet.open();
        ASSERT_TRUE(test::waitUntil([&] { return sheet.isVisible(); }));
        EXPECT_EQ(sheet.findChild<QLabel *>(u"mailConfiguration"_s)->text(), lines);
        QGuiApplication::clipboard()->clear();
        auto *copy = sheet.findChild<CopyButton *>(u"copyMailConfiguration"_s);
        QTest::mouseClick(copy, Qt::LeftButton);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), lines);
        EXPECT_TRUE(copy->isShowingConfirmation());
        if (escape) {
            QTest::keyClick(&sheet, Qt::Key_Escape);
        } else {
            QTest::mouseClick(sheet.findChild<QPushButton *>(u"mailConnectionDone"_s), Qt::LeftButton);
        }
        EXPECT_TRUE(test::waitUntil([&] { return !sheet.isVisible(); }));
        EXPECT_EQ(sheet.result(), escape ? QDialog::Rejected : QDialog::Accepted);
    }
}

TEST(MailRequestInterceptor, AdmitsOnlyInlineDataAndKeepsWhatItRefusedInOrder)
{
    MailRequestInterceptor interceptor;
    const struct
    {
        const char *url;
        bool admitted;
    } requests[] = {
        {"data:text/html;charset=utf-8;base64,PGgxPkhpPC9oMT4=", true},
        {"DATA:image/png;base64,iVBORw0KGgo=", true},
        {"https://tracker.example/pixel.gif?to=anna", false},
        {"http://127.0.0.1:8025/api/v1/messages", false},
        {"file:///etc/passwd", false},
        {"cid:logo@shop", false},
        {"javascript:alert(1)", false},
        {"//tracker.example/pixel.gif", false},
    };
    QList<QUrl> refused;
    for (const auto &request : requests) {
        const QUrl url(QString::fromLatin1(request.url));
        EXPECT_EQ(interceptor.admit(url), request.admitted) << request.url;
        if (!request.admitted) {
            refused << url;
        }
    }
    EXPECT_EQ(interceptor.refused(), refused);
}

} // namespace
} // namespace kiv
