#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringDecoder>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/FileDescriptor.h"
#include "core/serving/OwnedProcessRecord.h"
#include "core/serving/SiteChildProcess.h"

class QSocketNotifier;

namespace kiv {

/// One long-running program that a manager keeps for a site (a PHP-FPM, a site's gateway, a
/// dev server, a proxy), or for the gateway of local routing. It decides once, for all of them:
/// the program's environment, its output (appended unchanged to a log file and kept as a bounded
/// tail for error messages), the report of its end, and its stop, which takes everything the
/// program started with it and never signals a process that merely reuses a number.
///
/// The program and everything it started end with the process that started it: should KIV die
/// without stopping them, the program's keeper asks them to end (SIGTERM) and kills what is left
/// (SiteChildProcess). With a record folder, the running program's session is also noted there,
/// so that a later KIV can stop what survived even that (OwnedProcessRecord).
///
/// One object launches one program; owners make a new object for every launch. Main thread only:
/// the callbacks are called there, and the program's end is tied to the thread that started it.
/// The object may be destroyed at any time, which stops its program.
class SiteOwnedProcess final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SiteOwnedProcess)
public:
    struct Launch
    {
        QString executable; ///< absolute path of the program
        QStringList arguments;
        std::optional<QString> directory; ///< none: the current folder is inherited
        EnvironmentMap environment;       ///< added to KIVPaths::processEnvironment(); wins
        std::set<QString> removingEnvironment;
        QString logPath; ///< the output is appended here; created 0600 with 0700 folders
        /// The account the program runs as, when not KIV's own.
        std::optional<SiteChildProcess::Account> account;
    };

    /// The most recent characters (grapheme clusters) kept of the program's output.
    static constexpr qsizetype outputTailLength = 65'536;

    explicit SiteOwnedProcess(QObject *parent = nullptr);
    ~SiteOwnedProcess() override;

    /// Called with each piece of output as it was read, decoded as UTF-8 (bytes that are not UTF-8
    /// become replacement characters; a character split between two reads arrives whole with the
    /// second). Set before `start`.
    void setOnOutput(std::function<void(const QString &chunk)> onOutput);
    /// Called once when the program has ended on its own, after its pending output was read,
    /// with its exit code or the number of the signal that ended it. Set before `start`.
    void setOnExit(std::function<void(std::int32_t status)> onExit);

    /// Notes the program in `folder` (OwnedProcessRecord) from its launch until its stop has
    /// ended it. Set before `start`.
    void setRecordFolder(QString folder);

    /// Launches the program; after a normal return it runs. Throws the platform's error when the
    /// log folder cannot be made, the log cannot be opened or the program cannot be started; then
    /// nothing runs.
    void start(const Launch &launch);

    /// Asks the program and every process it started to end, and forces them 0.75 seconds later;
    /// returns at once, leaving a pending stop that `waitForPendingStops` awaits. No callback is
    /// made once this was called. Safe in any state, and more than once.
    void stop();

    /// The last `outputTailLength` characters of everything the program wrote, standard output
    /// and error interleaved as they arrived.
    QString output() const;

    bool isRunning() const;
    std::optional<std::int32_t> processId() const;
    /// The program and every process of it now (below it, or left in its session); empty once
    /// it has ended and was stopped.
    std::vector<pid_t> processTree() const;

    /// Returns when no stop of any owned process is pending, also those begun while waiting.
    static QCoro::Task<> waitForPendingStops();
    static bool hasPendingStops();

private:
    void readOutput();
    void takeOutput(const char *bytes, qsizetype count);
    void childExited(std::int32_t status);
    void close();

    std::function<void(const QString &)> m_onOutput;
    std::function<void(std::int32_t)> m_onExit;
    std::shared_ptr<SiteChildProcess> m_child;
    FileDescriptor m_log;
    FileDescriptor m_outputPipe;
    QSocketNotifier *m_outputNotifier = nullptr;
    QStringDecoder m_decoder{QStringDecoder::Utf8};
    QString m_output;
    QString m_recordFolder;
    std::optional<OwnedProcessRecord::Recorded> m_recorded;
};

} // namespace kiv
