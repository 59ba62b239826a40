#include "app/support/RunLine.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/support/BusyLine.h"
#include "app/support/ErrorLine.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "core/foundation/Run.h"

namespace kiv {

RunLine::RunLine(QWidget *parent)
    : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Spacing::relatedStep);
    m_progress = new BusyLine(this);
    m_progress->setObjectName(QStringLiteral("runProgress"));
    connect(m_progress, &BusyLine::cancelRequested, this, [this] {
        if (m_run) {
            m_run->cancel();
        }
        Q_EMIT cancelRequested();
    });
    column->addWidget(m_progress);
    m_failure = new ErrorLine(this);
    m_failure->setObjectName(QStringLiteral("runFailure"));
    column->addWidget(m_failure);
    m_cancelled = secondaryText(QStringLiteral("Cancelled."), this, true);
    m_cancelled->setObjectName(QStringLiteral("runCancelled"));
    column->addWidget(m_cancelled);
    refresh();
}

void RunLine::follow(std::shared_ptr<Run> run)
{
    if (m_run) {
        disconnect(m_run.get(), nullptr, this, nullptr);
    }
    m_run = std::move(run);
    if (m_run) {
        connect(m_run.get(), &Run::progressChanged, this, &RunLine::refresh);
        connect(m_run.get(), &Run::finished, this, [this] {
            refresh();
            Q_EMIT finished();
        });
    }
    refresh();
}

void RunLine::clear()
{
    follow(nullptr);
}

void RunLine::setWaitingText(const QString &text)
{
    m_waiting = text;
    refresh();
}

void RunLine::setCancellable(bool cancellable)
{
    m_progress->setCancellable(cancellable);
}

void RunLine::setShowsOutcome(bool shows)
{
    m_showsOutcome = shows;
    refresh();
}

QString RunLine::progressText() const
{
    if (m_run && !m_run->progressText().isEmpty()) {
        return m_run->progressText();
    }
    return m_run && m_run->isFinished() ? QString() : m_waiting;
}

void RunLine::refresh()
{
    m_progress->setText(progressText());
    const std::optional<RunOutcome> outcome =
        m_run && m_showsOutcome ? m_run->outcome() : std::optional<RunOutcome>();
    m_failure->setMessage(outcome ? outcome->failure : std::nullopt);
    m_cancelled->setVisible(outcome && outcome->cancelled);
}

} // namespace kiv
