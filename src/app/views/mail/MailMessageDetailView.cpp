#include "app/views/mail/MailMessageDetailView.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFrame>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>

#include "app/support/Divider.h"
#include "app/support/FileDialogs.h"
#include "app/support/Launch.h"
#include "app/support/LayoutRows.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/mail/InspectorMailHTML.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/inspector/InspectorMailClient.h"

namespace kiv {

namespace {

const QStringList formatNames{QStringLiteral("Preview"), QStringLiteral("Text"), QStringLiteral("HTML"),
                              QStringLiteral("Headers"), QStringLiteral("Raw")};

QString joined(const std::optional<std::vector<InspectorMailAddress>> &addresses)
{
    QStringList parts;
    for (const InspectorMailAddress &address : addresses.value_or(std::vector<InspectorMailAddress>())) {
        parts << address.full();
    }
    return parts.join(QStringLiteral(", "));
}

} // namespace

MailMessageDetailView::MailMessageDetailView(LaunchReporter reporter, WebViews &webViews,
                                             InspectorMailMessage message,
                                             std::shared_ptr<InspectorMailClient> client,
                                             std::function<void(QString)> onError, QWidget *parent)
    : QWidget(parent)
    , m_message(std::move(message))
    , m_client(std::move(client))
    , m_onError(std::move(onError))
    , m_reporter(std::move(reporter))
{
    setObjectName(QStringLiteral("mailMessageDetail"));
    setMinimumWidth(Spacing::mailMessageNarrowest);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    column->addWidget(makeHeader());
    column->addWidget(new Divider(this));
    m_content = new QStackedWidget(this);
    m_content->addWidget(makePreviewPane(webViews));
    m_text = new QPlainTextEdit(m_content);
    m_text->setObjectName(QStringLiteral("messageText"));
    m_text->setAccessibleName(QStringLiteral("Message text"));
    m_text->setReadOnly(true);
    m_text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_text->document()->setDocumentMargin(20);
    m_content->addWidget(m_text);
    column->addWidget(m_content, 1);
    column->addWidget(makeAttachments());

    setMessage(m_message);
}

/// The subject, the addresses, the date, and the format and preview width controls.
QWidget *MailMessageDetailView::makeHeader()
{
    auto *header = new QWidget(this);
    auto *lines = new QVBoxLayout(header);
    lines->setContentsMargins(Spacing::paneInset, Spacing::paneInset, Spacing::paneInset, Spacing::paneInset);
    lines->setSpacing(Spacing::tightStep);
    m_subject = selectableText(header, QStringLiteral("mailSubject"));
    QFont subjectFont = m_subject->font();
    subjectFont.setPointSizeF(subjectFont.pointSizeF() * 17.0 / 13.0);
    subjectFont.setWeight(QFont::DemiBold);
    m_subject->setFont(subjectFont);
    m_from = selectableText(header, QStringLiteral("mailFrom"));
    m_to = selectableText(header, QStringLiteral("mailTo"));
    TextStyles::makeSecondary(m_to);
    m_cc = selectableText(header, QStringLiteral("mailCc"));
    m_cc->setFont(TextStyles::caption(m_cc->font()));
    TextStyles::makeSecondary(m_cc);
    m_date = selectableText(header, QStringLiteral("mailDate"));
    m_date->setFont(TextStyles::caption(m_date->font()));
    TextStyles::makeSecondary(m_date);
    for (QLabel *label : {m_subject, m_from, m_to, m_cc, m_date}) {
        lines->addWidget(label);
    }

    auto *controls = new QHBoxLayout;
    controls->setSpacing(Spacing::stackSpacing);
    controls->addWidget(makeFormatButtons(header));
    controls->addStretch(1);
    m_width = new QComboBox(header);
    m_width->setObjectName(QStringLiteral("previewWidth"));
    m_width->setAccessibleName(QStringLiteral("Preview width"));
    m_width->addItem(QStringLiteral("Fit Window"), QStringLiteral("responsive"));
    m_width->addItem(QStringLiteral("Phone · 390 px"), QStringLiteral("phone"));
    m_width->addItem(QStringLiteral("Tablet · 768 px"), QStringLiteral("tablet"));
    m_width->addItem(QStringLiteral("Desktop · 1024 px"), QStringLiteral("desktop"));
    m_width->setFixedWidth(Spacing::mailPreviewWidthPickerWidth);
    connect(m_width, &QComboBox::currentIndexChanged, this, [this](int index) {
        m_viewport = static_cast<MailPreviewViewport>(index);
        sizePreview();
    });
    controls->addWidget(m_width);
    m_spinner = new QProgressBar(header);
    m_spinner->setObjectName(QStringLiteral("previewSpinner"));
    m_spinner->setAccessibleName(QStringLiteral("Loading preview"));
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setFixedSize(Spacing::smallSymbolSize, Spacing::smallSymbolSize);
    auto *slot = new QWidget(header);
    slot->setFixedSize(Spacing::smallSymbolSize, Spacing::smallSymbolSize);
    m_spinner->setParent(slot);
    controls->addWidget(slot);
    lines->addSpacing(Spacing::snugStep);
    lines->addLayout(controls);
    return header;
}

QWidget *MailMessageDetailView::makeFormatButtons(QWidget *header)
{
    auto *formats = new QWidget(header);
    formats->setObjectName(QStringLiteral("messageFormat"));
    formats->setAccessibleName(QStringLiteral("Message format"));
    auto *segments = new QHBoxLayout(formats);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    m_formats = new QButtonGroup(this);
    m_formats->setExclusive(true);
    for (const QString &name : formatNames) {
        auto *button = new QToolButton(formats);
        button->setText(name);
        button->setCheckable(true);
        button->setChecked(name == m_representation);
        button->setObjectName(QStringLiteral("format") + name);
        button->setAccessibleName(name);
        m_formats->addButton(button);
        segments->addWidget(button);
        connect(button, &QToolButton::clicked, this, [this, name] { setRepresentation(name); });
    }
    return formats;
}

QWidget *MailMessageDetailView::makePreviewPane(WebViews &webViews)
{
    auto *previewPane = new QWidget(m_content);
    auto *previewColumn = new QVBoxLayout(previewPane);
    previewColumn->setContentsMargins(0, 0, 0, 0);
    previewColumn->setSpacing(0);
    m_previewScroll = new QScrollArea(previewPane);
    m_previewScroll->setObjectName(QStringLiteral("previewScroll"));
    m_previewScroll->setFrameShape(QFrame::NoFrame);
    m_previewScroll->setWidgetResizable(false);
    m_html = new InspectorMailHTML(webViews);
    m_previewScroll->setWidget(m_html);
    // The viewport gets its real size only once the scroll area is laid out (and again whenever a
    // scroll bar comes or goes), after this view's own resize: the preview follows the viewport.
    m_previewScroll->viewport()->installEventFilter(this);
    previewColumn->addWidget(m_previewScroll, 1);
    m_information = secondaryLine(QString(), previewPane);
    m_information->setObjectName(QStringLiteral("previewInformation"));
    m_information->setAlignment(Qt::AlignCenter);
    m_information->setContentsMargins(Spacing::relatedStep, Spacing::relatedStep, Spacing::relatedStep,
                                      Spacing::relatedStep);
    previewColumn->addWidget(m_information);
    return previewPane;
}

QWidget *MailMessageDetailView::makeAttachments()
{
    m_attachments = new QWidget(this);
    m_attachments->setObjectName(QStringLiteral("attachments"));
    auto *attachmentColumn = new QVBoxLayout(m_attachments);
    attachmentColumn->setContentsMargins(0, 0, 0, 0);
    auto *attachmentDivider = new Divider(m_attachments);
    attachmentColumn->addWidget(attachmentDivider);
    auto *attachmentScroll = new QScrollArea(m_attachments);
    attachmentScroll->setFrameShape(QFrame::NoFrame);
    attachmentScroll->setWidgetResizable(true);
    attachmentScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *row = new QWidget;
    m_attachmentRow = new QHBoxLayout(row);
    m_attachmentRow->setContentsMargins(Spacing::paneInset, Spacing::paneInset, Spacing::paneInset,
                                        Spacing::paneInset);
    attachmentScroll->setWidget(row);
    attachmentColumn->addWidget(attachmentScroll);
    return m_attachments;
}

MailMessageDetailView::~MailMessageDetailView() = default;

void MailMessageDetailView::setMessage(InspectorMailMessage message)
{
    m_message = std::move(message);
    showHeader();
    showAttachments();
    showContent();
    launchReported(m_reporter, this, fetchPreview());
    launchReported(m_reporter, this, fetchSource());
}

void MailMessageDetailView::setRepresentation(const QString &representation)
{
    if (representation == m_representation) {
        return;
    }
    m_representation = representation;
    for (QAbstractButton *button : m_formats->buttons()) {
        button->setChecked(button->text() == representation);
    }
    showContent();
    launchReported(m_reporter, this, fetchSource());
}

bool MailMessageDetailView::showsHTMLPreview() const
{
    return m_representation == QLatin1String("Preview") && m_message.html && !m_message.html->isEmpty();
}

QString MailMessageDetailView::displayText() const
{
    if (m_representation == QLatin1String("HTML")) {
        return m_message.html.value_or(QStringLiteral("No HTML content"));
    }
    if (m_representation == QLatin1String("Headers") || m_representation == QLatin1String("Raw")) {
        return m_extra;
    }
    if (m_message.text && !m_message.text->isEmpty()) {
        return *m_message.text;
    }
    return QStringLiteral("No plain text content");
}

QString MailMessageDetailView::formattedDate(const QString &text)
{
    QDateTime date = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!date.isValid()) {
        date = QDateTime::fromString(text, Qt::ISODate);
    }
    if (!date.isValid()) {
        return text;
    }
    const QDateTime local = date.toLocalTime();
    const QLocale locale;
    // The abbreviated style: the locale's own long date with the month's short name and no
    // weekday ("Mar 4, 2026"), then the short time.
    QString dateFormat = locale.dateFormat(QLocale::LongFormat);
    dateFormat.remove(QRegularExpression(QStringLiteral("dddd[,.]?\\s*")));
    dateFormat.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    return locale.toString(local.date(), dateFormat.trimmed()) + u' ' +
           locale.toString(local.time(), QLocale::ShortFormat);
}

std::optional<int> MailMessageDetailView::width(MailPreviewViewport viewport)
{
    switch (viewport) {
    case MailPreviewViewport::phone:
        return 390;
    case MailPreviewViewport::tablet:
        return 768;
    case MailPreviewViewport::desktop:
        return 1024;
    case MailPreviewViewport::responsive:
        break;
    }
    return std::nullopt;
}

void MailMessageDetailView::showHeader()
{
    m_subject->setText(m_message.subject && !m_message.subject->isEmpty() ? *m_message.subject
                                                                          : QStringLiteral("(No subject)"));
    m_from->setText(QStringLiteral("From: ") +
                    (m_message.from ? m_message.from->full() : QStringLiteral("Unknown")));
    m_to->setText(QStringLiteral("To: ") + joined(m_message.to));
    const bool hasCc = m_message.cc && !m_message.cc->empty();
    m_cc->setVisible(hasCc);
    m_cc->setText(hasCc ? QStringLiteral("Cc: ") + joined(m_message.cc) : QString());
    m_date->setVisible(m_message.date.has_value());
    m_date->setText(m_message.date ? formattedDate(*m_message.date) : QString());
}

void MailMessageDetailView::showAttachments()
{
    removeRows(m_attachmentRow);
    std::vector<InspectorMailAttachment> parts =
        m_message.attachments.value_or(std::vector<InspectorMailAttachment>());
    for (const InspectorMailAttachment &part :
         m_message.inlineParts.value_or(std::vector<InspectorMailAttachment>())) {
        parts.push_back(part);
    }
    for (const InspectorMailAttachment &part : parts) {
        auto *button = new QToolButton;
        const QString name =
            part.fileName && !part.fileName->isEmpty() ? *part.fileName : QStringLiteral("Attachment");
        button->setText(name);
        button->setAccessibleName(QStringLiteral("Save ") + name);
        button->setObjectName(QStringLiteral("attachment-") + part.partID);
        button->setIcon(Symbols::icon(QStringLiteral("paperclip")));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        connect(button, &QToolButton::clicked, this, [this, part] { save(part); });
        m_attachmentRow->addWidget(button);
    }
    m_attachmentRow->addStretch(1);
    m_attachments->setVisible(!parts.empty());
}

void MailMessageDetailView::showContent()
{
    const bool preview = showsHTMLPreview();
    m_width->setEnabled(preview);
    m_width->setToolTip(preview ? QStringLiteral("Choose the width of the HTML preview.")
                                : QStringLiteral("Preview width is available for HTML previews."));
    m_spinner->setVisible(preview && m_loading);
    if (preview) {
        m_content->setCurrentIndex(0);
        m_html->setHTML(m_preview ? m_preview->html : m_message.html.value_or(QString()));
        QString information = QStringLiteral("Offline web preview · Scripts and remote content blocked");
        if (m_preview && m_preview->blockedImages >= 1) {
            const int blocked = m_preview->blockedImages;
            information += QStringLiteral(" · %1 inline image%2 unavailable")
                               .arg(blocked)
                               .arg(blocked == 1 ? QString() : QStringLiteral("s"));
        }
        m_information->setText(information);
        sizePreview();
    } else {
        m_content->setCurrentIndex(1);
        if (m_text->toPlainText() != displayText()) {
            m_text->setPlainText(displayText());
        }
    }
}

void MailMessageDetailView::sizePreview()
{
    const QSize available = m_previewScroll->viewport()->size();
    const int previewWidth = width(m_viewport).value_or(available.width());
    m_html->resize(std::max(previewWidth, 1), std::max(available.height(), 1));
}

bool MailMessageDetailView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_previewScroll->viewport() && event->type() == QEvent::Resize) {
        sizePreview();
    }
    return QWidget::eventFilter(watched, event);
}

QCoro::Task<> MailMessageDetailView::fetchPreview()
{
    QPointer<MailMessageDetailView> self(this);
    const quint64 token = ++m_previewToken;
    m_preview.reset();
    m_loading = true;
    showContent();
    InspectorMailMessage message = m_message;
    const std::shared_ptr<InspectorMailClient> client = m_client;
    try {
        // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
        QCoro::Task<InspectorMailPreview> fetch = client->preview(std::move(message));
        InspectorMailPreview fetched = co_await std::move(fetch);
        if (!self || token != self->m_previewToken) {
            co_return; // another message took the view's place meanwhile
        }
        self->m_preview = std::move(fetched);
    } catch (const CancellationError &) {
    } catch (const std::exception &error) {
        if (self && token == self->m_previewToken) {
            self->m_onError(describeError(error));
        }
    }
    if (self && token == self->m_previewToken) {
        self->m_loading = false;
        self->showContent();
    }
}

QCoro::Task<> MailMessageDetailView::fetchSource()
{
    QPointer<MailMessageDetailView> self(this);
    const quint64 token = ++m_sourceToken;
    m_extra.clear();
    showContent();
    const QString representation = m_representation;
    if (representation != QLatin1String("Headers") && representation != QLatin1String("Raw")) {
        co_return;
    }
    const QString id = m_message.id;
    const std::shared_ptr<InspectorMailClient> client = m_client;
    try {
        // Awaited in separate statements: g++ 12, see docs/DEVELOPING.md.
        QString text;
        if (representation == QLatin1String("Headers")) {
            QCoro::Task<QString> fetch = client->headers(id);
            text = co_await std::move(fetch);
        } else {
            QCoro::Task<QString> fetch = client->raw(id);
            text = co_await std::move(fetch);
        }
        if (!self || token != self->m_sourceToken) {
            co_return;
        }
        self->m_extra = std::move(text);
        self->showContent();
    } catch (const CancellationError &) {
    } catch (const std::exception &error) {
        if (self && token == self->m_sourceToken) {
            self->m_onError(describeError(error));
        }
    }
}

void MailMessageDetailView::save(const InspectorMailAttachment &attachment)
{
    const QString name = attachment.fileName && !attachment.fileName->isEmpty()
                             ? QFileInfo(*attachment.fileName).fileName()
                             : QString();
    FileRequest request{.kind = FileRequest::Kind::saveFile,
                        .prompt = QStringLiteral("Save"),
                        .message = QStringLiteral("Save the attachment"),
                        .suggestedName = name.isEmpty() ? QStringLiteral("attachment") : name};
    QPointer<MailMessageDetailView> self(this);
    FileDialogs::choose(this, request, [self, attachment](std::optional<QString> path) {
        if (!self || !path || path->isEmpty()) {
            return; // cancelled: nothing is fetched
        }
        launchReported(self->m_reporter, self.data(), self->download(attachment, *path));
    });
}

QCoro::Task<> MailMessageDetailView::download(InspectorMailAttachment attachment, QString path)
{
    QPointer<MailMessageDetailView> self(this);
    // The part of the message the save was started for, whatever the view shows meanwhile.
    const QString messageID = m_message.id;
    const std::function<void(QString)> onError = m_onError;
    const std::shared_ptr<InspectorMailClient> client = m_client;
    try {
        QCoro::Task<QByteArray> fetch = client->attachment(messageID, attachment.partID);
        const QByteArray bytes = co_await std::move(fetch);
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
            throw KIVError(QStringLiteral("The attachment could not be saved: %1.").arg(file.errorString()));
        }
    } catch (const std::exception &error) {
        if (self) {
            onError(describeError(error));
        }
    }
}

} // namespace kiv
