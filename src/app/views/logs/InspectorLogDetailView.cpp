#include "app/views/logs/InspectorLogDetailView.h"

#include <QBoxLayout>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QToolButton>

#include "app/support/CopyButton.h"
#include "app/support/Divider.h"
#include "app/support/Launch.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "core/foundation/BackgroundWork.h"

namespace kiv {

namespace {

constexpr int headerPadding = 16;
constexpr int logDetailTextPadding = 20;

} // namespace

InspectorLogDetailView::InspectorLogDetailView(LaunchReporter reporter, QWidget *parent)
    : QWidget(parent)
    , m_reporter(std::move(reporter))
{
    setObjectName(QStringLiteral("logEntryDetail"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *header = new QHBoxLayout;
    header->setContentsMargins(headerPadding, headerPadding, headerPadding, headerPadding);
    m_level = plainLabel(this);
    m_level->setObjectName(QStringLiteral("logEntryLevel"));
    m_level->setFont(TextStyles::headline(font()));
    header->addWidget(m_level);
    header->addStretch(1);
    m_sources = new QToolButton(this);
    m_sources->setObjectName(QStringLiteral("openLogSource"));
    m_sources->setText(QStringLiteral("Open Source"));
    m_sources->setAccessibleName(QStringLiteral("Open Source"));
    m_sources->setIcon(Symbols::icon(QStringLiteral("arrow.up.right")));
    m_sources->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_sources->setPopupMode(QToolButton::InstantPopup);
    m_sources->setMenu(new QMenu(m_sources));
    header->addWidget(m_sources);
    m_copy = new CopyButton({}, this);
    m_copy->setObjectName(QStringLiteral("copyLogEntry"));
    m_copy->setAccessibleName(QStringLiteral("Copy log entry"));
    header->addWidget(m_copy);
    layout->addLayout(header);
    auto *line = new Divider(this);
    layout->addWidget(line);
    m_body = new QPlainTextEdit(this);
    m_body->setObjectName(QStringLiteral("logEntryText"));
    m_body->setAccessibleName(QStringLiteral("Log entry"));
    m_body->setReadOnly(true);
    m_body->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_body->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_body->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_body->setFrameShape(QFrame::NoFrame);
    m_body->document()->setDocumentMargin(logDetailTextPadding);
    layout->addWidget(m_body, 1);
    showMenu();
}

InspectorLogDetailView::~InspectorLogDetailView()
{
    m_cancel.cancel();
}

void InspectorLogDetailView::setEntry(const InspectorLogEntry &entry)
{
    m_level->setText(entry.level);
    m_copy->setValue(entry.text);
    if (entry.text == m_text) {
        return; // the same text: its references are found already, or on their way
    }
    m_text = entry.text;
    m_body->setPlainText(entry.text);
    m_cancel.cancel();
    m_cancel = CancellationToken();
    showMenu();
    if (m_preparedText != m_text) {
        launchReported(m_reporter, this, scan(m_text, ++m_run, m_cancel));
    }
}

std::optional<std::vector<InspectorSourceLocation>> InspectorLogDetailView::shownLocations() const
{
    if (m_preparedText != m_text) {
        return std::nullopt;
    }
    return m_locations;
}

QCoro::Task<> InspectorLogDetailView::scan(QString text, std::uint64_t run, CancellationToken cancel)
{
    QPointer<InspectorLogDetailView> self(this);
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    auto work = [text] { return InspectorSourceLocation::inLog(text); };
    std::vector<InspectorSourceLocation> found = co_await runInBackground(std::move(work));
    if (!self || cancel.isCancelled() || run != m_run) {
        co_return;
    }
    m_locations = std::move(found);
    m_preparedText = std::move(text);
    showMenu();
}

void InspectorLogDetailView::showMenu()
{
    QMenu *menu = m_sources->menu();
    menu->clear();
    const std::optional<std::vector<InspectorSourceLocation>> locations = shownLocations();
    m_sources->setVisible(locations && !locations->empty());
    if (!locations) {
        return;
    }
    for (const InspectorSourceLocation &location : *locations) {
        QAction *item = menu->addAction(location.label());
        item->setToolTip(plainToolTip(location.file));
        connect(item, &QAction::triggered, this, [this, location] { Q_EMIT openSourceRequested(location); });
    }
    menu->setToolTipsVisible(true);
}

} // namespace kiv
