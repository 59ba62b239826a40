#include "app/views/mail/InspectorMailHTML.h"

#include <QBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/support/MiniProgress.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/SymbolLine.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/WebViews.h"
#include "core/inspector/InspectorMailSafety.h"

namespace kiv {

namespace {

constexpr int attemptLimitMilliseconds = 12'000;
constexpr int retryDelayMilliseconds = 350;
constexpr int overlayMargin = 16;
/// The failure panel over the preview wraps its sentence instead of covering the message.
constexpr int failurePanelWidest = 270;

/// Stays on its own document: a link, a form or a redirect never leaves it, and nothing opens
/// elsewhere.
bool staysOnItsDocument(const WebNavigation &navigation)
{
    return navigation.isMainFrame && navigation.url.scheme() == QLatin1String("data") &&
           !navigation.leadsAway;
}

QWidget *overlayPanel(QWidget *parent)
{
    auto *panel = new QWidget(parent);
    panel->setAutoFillBackground(true);
    panel->setBackgroundRole(QPalette::Window);
    return panel;
}

} // namespace

InspectorMailHTML::InspectorMailHTML(WebViews &webViews, QWidget *parent)
    : QWidget(parent)
    , m_webViews(webViews)
    , m_timeout(new QTimer(this))
    , m_retry(new QTimer(this))
{
    setObjectName(QStringLiteral("mailPreview"));
    setAccessibleName(QStringLiteral("Message preview"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    m_loadingPanel = overlayPanel(this);
    m_loadingPanel->setObjectName(QStringLiteral("previewLoading"));
    auto *loading = new QVBoxLayout(m_loadingPanel);
    loading->setContentsMargins(Spacing::paneInset, Spacing::paneInset, Spacing::paneInset,
                                Spacing::paneInset);
    auto *loadingRow = new QHBoxLayout;
    loadingRow->setSpacing(Spacing::relatedStep);
    loadingRow->addWidget(miniProgress(QStringLiteral("Loading preview"), m_loadingPanel));
    loadingRow->addWidget(plainLabel(QStringLiteral("Loading preview…"), m_loadingPanel));
    loading->addLayout(loadingRow);

    m_failurePanel = overlayPanel(this);
    m_failurePanel->setObjectName(QStringLiteral("previewFailure"));
    m_failurePanel->setMaximumWidth(failurePanelWidest);
    auto *failure = new QVBoxLayout(m_failurePanel);
    failure->setContentsMargins(Spacing::panelInset, Spacing::panelInset, Spacing::panelInset,
                                Spacing::panelInset);
    failure->setSpacing(Spacing::relatedStep);
    auto *heading = plainLabel(QStringLiteral("Preview unavailable"), m_failurePanel);
    QFont bold = heading->font();
    bold.setWeight(QFont::DemiBold);
    heading->setFont(bold);
    m_failureText = plainLabel(m_failurePanel);
    m_failureText->setObjectName(QStringLiteral("previewFailureText"));
    m_failureText->setWordWrap(true);
    auto *hint = secondaryText(QStringLiteral("You can still inspect this message in Text or HTML."),
                               m_failurePanel, true);
    auto *retryButton = new QPushButton(QStringLiteral("Retry Preview"), m_failurePanel);
    retryButton->setObjectName(QStringLiteral("retryPreview"));
    retryButton->setIcon(Symbols::icon(QStringLiteral("arrow.clockwise")));
    connect(retryButton, &QPushButton::clicked, this, &InspectorMailHTML::retry);
    failure->addWidget(symbolLine(QStringLiteral("exclamationmark.triangle"), heading, m_failurePanel));
    failure->addWidget(m_failureText);
    failure->addWidget(hint);
    failure->addWidget(retryButton, 0, Qt::AlignLeft);
    m_failurePanel->hide();

    m_timeout->setSingleShot(true);
    m_timeout->setInterval(attemptLimitMilliseconds);
    m_retry->setSingleShot(true);
    m_retry->setInterval(retryDelayMilliseconds);
    connect(m_timeout, &QTimer::timeout, this,
            [this] { fail(QStringLiteral("The offline preview did not finish loading."), m_generation); });
    connect(m_retry, &QTimer::timeout, this, [this] {
        if (m_phase == Phase::retrying) {
            beginAttempt();
        }
    });
    placeOverlays();
}

bool InspectorMailHTML::makeView()
{
    if (m_view) {
        return true;
    }
    // Nothing runs; the document's content policy lets only inline styles and data: images load.
    WebViewPolicy policy{
        .allowsRequest = [this](const QUrl &request) { return m_interceptor.admit(request); },
        .allowsNavigation = staysOnItsDocument,
        .runsScripts = false,
        .loadsPageIcons = false,
    };
    WebViewEvents events{
        .loadFinished = [this](bool ok) { finished(ok, m_generation); },
        .processEnded =
            [this] {
                if (m_phase == Phase::loading || m_phase == Phase::loaded) {
                    fail(QStringLiteral("The preview process stopped unexpectedly."), m_generation);
                }
            },
        // What the content policy refused is kept, nothing is logged (a caught message is not
        // the app's own output).
        .consoleMessage =
            [this](const QString &message) {
                if (message.startsWith(QLatin1String("Refused to"))) {
                    m_policyRefusals << message;
                }
            },
    };
    m_view = m_webViews.make(std::move(policy), std::move(events), this);
    if (!m_view) {
        return false;
    }
    m_view->widget()->setObjectName(QStringLiteral("mailPreviewView"));
    m_view->setBackgroundColor(palette().color(QPalette::Base));
    static_cast<QVBoxLayout *>(layout())->insertWidget(0, m_view->widget());
    placeOverlays();
    return true;
}

InspectorMailHTML::~InspectorMailHTML()
{
    // Silenced first: the page's last signals must find no attempt to report to.
    ++m_generation;
    m_phase = Phase::idle;
    m_timeout->stop();
    m_retry->stop();
    // The view reports to this object and asks its interceptor until it is gone.
    delete m_view;
}

const QList<QUrl> &InspectorMailHTML::refused() const
{
    return m_interceptor.refused();
}

void InspectorMailHTML::setHTML(const QString &html)
{
    if (m_hasRequest && html == m_html) {
        return; // the same input never reloads
    }
    m_hasRequest = true;
    m_html = html;
    m_retryCount = 0;
    beginAttempt();
}

void InspectorMailHTML::retry()
{
    m_hasRequest = true;
    m_retryCount = 0;
    beginAttempt();
}

void InspectorMailHTML::beginAttempt()
{
    ++m_generation;
    ++m_attempts;
    m_timeout->stop();
    m_retry->stop();
    if (!makeView()) {
        m_phase = Phase::failed;
        m_failure = m_webViews.failure();
        report(MailPreviewLoadState::failed);
        return;
    }
    m_view->stop();
    report(MailPreviewLoadState::loading);
    // The limit covers the whole attempt; the interceptor is in place before anything loads.
    m_timeout->start();
    m_phase = Phase::loading;
    m_view->setHtml(InspectorMailSafety::document(m_html));
}

void InspectorMailHTML::finished(bool ok, quint64 generation)
{
    if (generation != m_generation || m_phase != Phase::loading) {
        return;
    }
    if (!ok) {
        fail(QStringLiteral("The web engine could not display this message."), generation);
        return;
    }
    m_timeout->stop();
    m_phase = Phase::loaded;
    report(MailPreviewLoadState::loaded);
}

void InspectorMailHTML::fail(const QString &message, quint64 generation)
{
    if (generation != m_generation || (m_phase != Phase::loading && m_phase != Phase::loaded)) {
        return;
    }
    ++m_generation; // every callback of the failed attempt is dropped from now on
    m_timeout->stop();
    m_view->stop();
    if (m_retryCount != 0) {
        m_phase = Phase::failed;
        m_failure = message;
        report(MailPreviewLoadState::failed);
        return;
    }
    // The first failure is never shown: the user keeps seeing the loading panel while it retries.
    m_phase = Phase::retrying;
    m_retryCount = 1;
    report(MailPreviewLoadState::loading);
    m_retry->start();
}

void InspectorMailHTML::report(MailPreviewLoadState state)
{
    m_state = state;
    m_failureText->setText(m_failure);
    m_loadingPanel->setVisible(state == MailPreviewLoadState::loading);
    m_failurePanel->setVisible(state == MailPreviewLoadState::failed);
    placeOverlays();
    Q_EMIT stateChanged(state);
}

void InspectorMailHTML::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeOverlays();
}

void InspectorMailHTML::placeOverlays()
{
    for (QWidget *panel : {m_loadingPanel, m_failurePanel}) {
        panel->adjustSize();
        // A wrapped sentence takes the lines it needs at the panel's width, not at its hint's.
        if (panel->hasHeightForWidth()) {
            panel->resize(panel->width(), panel->heightForWidth(panel->width()));
        }
        panel->move(overlayMargin, overlayMargin);
        panel->raise();
    }
}

} // namespace kiv
