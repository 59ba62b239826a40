#pragma once

#include <memory>

#include <QWidget>

class QLabel;

namespace kiv {

class BusyLine;
class ErrorLine;
class Run;

/// Any run's line on a page, fed by the run alone: while it runs, what it is doing beside a
/// progress bar (and Cancel, which cancels the run, where the page offers it); once it has
/// finished, its failure's sentence or "Cancelled.", until the page follows another run or clears
/// the line. A page whose own error line says the failure beside others turns the outcome off.
class RunLine final : public QWidget
{
    Q_OBJECT
public:
    explicit RunLine(QWidget *parent = nullptr);

    /// Follows `run` in place of the run followed before, whose later signals no longer reach
    /// the line. A run that has finished already shows its outcome at once.
    void follow(std::shared_ptr<Run> run);
    /// Forgets the run followed, and hides its outcome.
    void clear();
    /// The line shown while no followed run says what it does (before its first line, or for the
    /// page's work that is no run) and until a followed run has finished. Empty by default.
    void setWaitingText(const QString &text);
    void setCancellable(bool cancellable);
    void setShowsOutcome(bool shows);

    /// The run followed, kept until the next one or `clear()`; none before the first.
    const std::shared_ptr<Run> &run() const { return m_run; }
    /// The progress shown now: the run's own line, else the waiting text.
    QString progressText() const;
    BusyLine *progressLine() const { return m_progress; }
    ErrorLine *failureLine() const { return m_failure; }

Q_SIGNALS:
    /// The run followed has finished; sent once for each run.
    void finished();
    /// Cancel was pressed: the run followed is cancelled already; the page cancels its own work
    /// that is no run, or the work before the run began.
    void cancelRequested();

private:
    void refresh();

    std::shared_ptr<Run> m_run;
    QString m_waiting;
    bool m_showsOutcome = true;
    BusyLine *m_progress = nullptr;
    ErrorLine *m_failure = nullptr;
    QLabel *m_cancelled = nullptr;
};

} // namespace kiv
