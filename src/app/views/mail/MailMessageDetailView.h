#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "app/support/Launch.h"
#include "core/inspector/InspectorMailRecords.h"

class QButtonGroup;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QScrollArea;
class QStackedWidget;

namespace kiv {

class InspectorMailClient;
class InspectorMailHTML;
class WebViews;

/// Width of the HTML preview.
enum class MailPreviewViewport
{
    responsive,
    phone,
    tablet,
    desktop,
};

/// One caught message: subject, sender, recipients and date; five representations ("Preview",
/// "Text", "HTML", "Headers", "Raw"); and a button per attachment or inline part that saves it
/// through the save dialog. Everything is fetched through the given client; every failure goes to `onError`,
/// never shown here.
class MailMessageDetailView final : public QWidget
{
    Q_OBJECT
public:
    /// `reporter` shows what its background work throws beyond what goes to `onError`.
    MailMessageDetailView(LaunchReporter reporter, WebViews &webViews, InspectorMailMessage message,
                          std::shared_ptr<InspectorMailClient> client, std::function<void(QString)> onError,
                          QWidget *parent = nullptr);
    ~MailMessageDetailView() override;

    /// Shows another message of the same client; representation and width stay.
    void setMessage(InspectorMailMessage message);
    const InspectorMailMessage &message() const { return m_message; }
    const QString &representation() const { return m_representation; }
    void setRepresentation(const QString &representation);
    /// The text shown when there is no rendered preview.
    QString displayText() const;
    bool showsHTMLPreview() const;
    const std::optional<InspectorMailPreview> &preview() const { return m_preview; }
    InspectorMailHTML *htmlPreview() const { return m_html; }

    /// The date text in the user's locale, or unchanged when it is not an ISO 8601 date-time.
    static QString formattedDate(const QString &text);
    /// The viewport's width in pixels; none for the available width.
    static std::optional<int> width(MailPreviewViewport viewport);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *makeHeader();
    QWidget *makeFormatButtons(QWidget *header);
    QWidget *makePreviewPane(WebViews &webViews);
    QWidget *makeAttachments();
    void showHeader();
    void showAttachments();
    void showContent();
    void sizePreview();
    QCoro::Task<> fetchPreview();
    QCoro::Task<> fetchSource();
    void save(const InspectorMailAttachment &attachment);
    QCoro::Task<> download(InspectorMailAttachment attachment, QString path);

    InspectorMailMessage m_message;
    /// Shared with the host, and held by every fetch in flight, so a replaced client lives on
    /// until its last answer.
    std::shared_ptr<InspectorMailClient> m_client;
    std::function<void(QString)> m_onError;
    LaunchReporter m_reporter;
    QString m_representation = QStringLiteral("Preview");
    MailPreviewViewport m_viewport = MailPreviewViewport::responsive;
    QString m_extra;
    std::optional<InspectorMailPreview> m_preview;
    bool m_loading = false;
    /// Tokens of the two fetches: a result whose token is no longer current is dropped.
    quint64 m_previewToken = 0;
    quint64 m_sourceToken = 0;

    QLabel *m_subject = nullptr;
    QLabel *m_from = nullptr;
    QLabel *m_to = nullptr;
    QLabel *m_cc = nullptr;
    QLabel *m_date = nullptr;
    QButtonGroup *m_formats = nullptr;
    QComboBox *m_width = nullptr;
    QProgressBar *m_spinner = nullptr;
    QStackedWidget *m_content = nullptr;
    QScrollArea *m_previewScroll = nullptr;
    InspectorMailHTML *m_html = nullptr;
    QLabel *m_information = nullptr;
    QPlainTextEdit *m_text = nullptr;
    QWidget *m_attachments = nullptr;
    QHBoxLayout *m_attachmentRow = nullptr;
};

} // namespace kiv
