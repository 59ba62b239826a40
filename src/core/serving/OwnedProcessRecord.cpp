#include "core/serving/OwnedProcessRecord.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <vector>

#include <QDir>
#include <QFile>

#include <qcoro/qcorotimer.h>

#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/OwnedCommandChildren.h"
#include "core/foundation/ProgramReplacement.h"

namespace kiv::OwnedProcessRecord {

namespace {

using OwnedCommandChildren::Identity;
using OwnedCommandChildren::ProcessEntry;

/// Time a leftover gets to end by itself before it is killed.
constexpr auto gracePeriod = std::chrono::milliseconds(750);
/// How long killed leftovers are waited for before the start goes on regardless.
constexpr auto killWait = std::chrono::milliseconds(2'000);
constexpr auto pollInterval = std::chrono::milliseconds(10);
/// A note is one line naming a program file; anything longer is not ours.
constexpr qint64 largestNote = 8'192;

QByteArray readSmallFile(const QString &path, qint64 limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        return {};
    }
    return file.read(limit + 1);
}

/// The boot this machine is in: after a restart, numbers and start ticks begin again, so a note
/// from an earlier boot names nothing that runs now.
const QByteArray &bootID()
{
    static const QByteArray id =
        readSmallFile(QStringLiteral("/proc/sys/kernel/random/boot_id"), largestNote).trimmed();
    return id;
}

struct ProcessState
{
    std::int64_t startTicks = 0;
    bool zombie = false;
};

/// The start time (clock ticks since boot) and state of process `pid`; nothing when none exists.
std::optional<ProcessState> stateOf(pid_t pid)
{
    if (pid <= 0) {
        return std::nullopt;
    }
    const QByteArray stat = readSmallFile(QStringLiteral("/proc/%1/stat").arg(pid), 4'096);
    // "pid (name) state ppid ...": the name may hold anything, so fields count after its last ')'.
    const qsizetype nameEnd = stat.lastIndexOf(')');
    if (nameEnd < 0) {
        return std::nullopt;
    }
    const QList<QByteArray> fields = stat.mid(nameEnd + 2).split(' ');
    constexpr qsizetype startTimeField = 19; // the 22nd field of the line, the 3rd being the state
    if (fields.size() <= startTimeField || fields.front().isEmpty()) {
        return std::nullopt;
    }
    bool parsed = false;
    const std::int64_t ticks = fields[startTimeField].toLongLong(&parsed);
    if (!parsed) {
        return std::nullopt;
    }
    return ProcessState{ticks, fields.front().front() == 'Z'};
}

bool isRunning(const Recorded &process)
{
    const std::optional<ProcessState> state = stateOf(process.pid);
    return state && !state->zombie && state->startTicks == process.startTicks;
}

/// The real and effective user of process `pid`, from its status file.
std::optional<std::pair<uid_t, uid_t>> usersOf(pid_t pid)
{
    const QByteArray status = readSmallFile(QStringLiteral("/proc/%1/status").arg(pid), 16'384);
    for (const QByteArray &line : status.split('\n')) {
        if (!line.startsWith("Uid:")) {
            continue;
        }
        const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
        bool realRead = false;
        bool effectiveRead = false;
        const uint real = fields.value(0).toUInt(&realRead);
        const uint effective = fields.value(1).toUInt(&effectiveRead);
        if (realRead && effectiveRead) {
            return std::pair<uid_t, uid_t>(real, effective);
        }
    }
    return std::nullopt;
}

/// The program file process `pid` runs, as the kernel names it; empty when unreadable.
QString programOf(pid_t pid)
{
    const QString program = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    return program.isEmpty() ? program : ProgramReplacement::originalPath(program);
}

struct Note
{
    Recorded program;
    Recorded owner;
    /// The user the program ran as and its program file; none in a note of an earlier version.
    std::optional<uid_t> user;
    QString executable;
};

/// Whether process `pid` shows itself as one of the noted program's session: it runs as the
/// noted user (real and effective) and started no earlier than the program, which led the
/// session from its start.
bool isMemberOf(const Note &note, pid_t pid)
{
    const std::optional<ProcessState> state = stateOf(pid);
    if (!state || state->startTicks < note.program.startTicks) {
        return false;
    }
    if (!note.user) {
        return true;
    }
    const std::optional<std::pair<uid_t, uid_t>> users = usersOf(pid);
    return users && users->first == *note.user && users->second == *note.user;
}

/// Whether the running noted program is the one noted: its user and its program file.
bool isNotedProgram(const Note &note)
{
    return isMemberOf(note, note.program.pid) &&
           (note.executable.isEmpty() || programOf(note.program.pid) == note.executable);
}

QString notePath(const QString &folder, pid_t pid)
{
    return folder + QLatin1Char('/') + QString::number(pid);
}

/// The note at `path`, when it is well formed and from this boot: "boot pid ticks owner ticks",
/// then the user and the program file (which may hold spaces) in notes of this version.
std::optional<Note> readNote(const QString &path)
{
    const QByteArray text = readSmallFile(path, largestNote);
    if (!text.endsWith('\n') || text.size() > largestNote) {
        return std::nullopt;
    }
    const QList<QByteArray> fields = text.chopped(1).split(' ');
    if ((fields.size() != 5 && fields.size() < 7) || bootID().isEmpty() || fields[0] != bootID()) {
        return std::nullopt;
    }
    std::int64_t numbers[4] = {};
    for (int index = 0; index < 4; ++index) {
        bool parsed = false;
        numbers[index] = fields[index + 1].toLongLong(&parsed);
        if (!parsed || numbers[index] <= 0) {
            return std::nullopt;
        }
    }
    Note note{
        {static_cast<pid_t>(numbers[0]), numbers[1]}, {static_cast<pid_t>(numbers[2]), numbers[3]}, {}, {}};
    if (fields.size() >= 7) {
        bool parsed = false;
        note.user = static_cast<uid_t>(fields[5].toUInt(&parsed));
        note.executable = QFile::decodeName(fields.mid(6).join(' '));
        if (!parsed || !note.executable.startsWith(u'/')) {
            return std::nullopt;
        }
    }
    return note;
}

/// The processes of a leftover program: itself while it still runs, everything below it, and
/// what is left of its session or process group (the program led both). Identities come from
/// one reading of the table, so they are signalled only while they name these very processes.
std::vector<Identity> leftoverProcesses(const Note &note)
{
    const Recorded &program = note.program;
    std::vector<ProcessEntry> table;
    try {
        table = OwnedCommandChildren::processTable();
    } catch (const KIVError &) {
        return {};
    }
    const auto holder = std::find_if(table.begin(), table.end(), [&program](const ProcessEntry &entry) {
        return entry.identity.pid == program.pid;
    });
    const bool programRuns = holder != table.end() && isRunning(program);
    if (holder != table.end() && !programRuns && !holder->hasEnded()) {
        // Another program carries the number now. While anything of the old session lived, the
        // kernel would not have handed the number out again, so what shares it is not ours.
        return {};
    }
    if (programRuns && !isNotedProgram(note)) {
        return {}; // the number and start time match, yet it is not what was noted: leave it
    }
    std::vector<Identity> found;
    std::set<std::int32_t> listed;
    if (programRuns) {
        found.push_back(holder->identity);
        listed.insert(program.pid);
        for (const Identity &descendant : OwnedCommandChildren::snapshot(program.pid, table)) {
            found.push_back(descendant);
            listed.insert(descendant.pid);
        }
    }
    for (const ProcessEntry &entry : table) {
        const bool inSession = entry.session == program.pid || entry.processGroup == program.pid;
        if (inSession && !entry.hasEnded() && !listed.contains(entry.identity.pid)) {
            found.push_back(entry.identity);
            listed.insert(entry.identity.pid);
        }
    }
    // Each one must show itself as the session's own, whatever the way it was found.
    std::erase_if(found, [&note](const Identity &process) { return !isMemberOf(note, process.pid); });
    return found;
}

} // namespace

std::optional<Recorded> write(const QString &folder, pid_t pid, pid_t owner)
{
    const std::optional<ProcessState> program = stateOf(pid);
    const std::optional<ProcessState> keeper = stateOf(owner);
    if (!program || !keeper || bootID().isEmpty()) {
        return std::nullopt;
    }
    const std::optional<std::pair<uid_t, uid_t>> users = usersOf(pid);
    const QString executable = programOf(pid);
    if (!users || executable.isEmpty()) {
        return std::nullopt;
    }
    const QByteArray note = bootID() + ' ' + QByteArray::number(pid) + ' ' +
                            QByteArray::number(program->startTicks) + ' ' + QByteArray::number(owner) + ' ' +
                            QByteArray::number(keeper->startTicks) + ' ' + QByteArray::number(users->second) +
                            ' ' + QFile::encodeName(executable) + '\n';
    try {
        KIVPaths::ensureDirectory(folder);
        // Not flushed: a note names processes of this boot only (it starts with the boot's
        // identity), and a crash of the machine ends them all, so a note lost with it leaves
        // nothing to stop; a flush would only hold up every start by a disk write.
        FileCommit::writeAtomicallyUnflushed(notePath(folder, pid), note, 0600);
    } catch (const std::exception &) {
        return std::nullopt;
    }
    return Recorded{pid, program->startTicks};
}

void remove(const QString &folder, const Recorded &program)
{
    const QString path = notePath(folder, program.pid);
    const std::optional<Note> note = readNote(path);
    if (note && note->program.pid == program.pid && note->program.startTicks == program.startTicks) {
        QFile::remove(path);
    }
}

QCoro::Task<std::size_t> stopLeftovers(QString folder)
{
    std::vector<Identity> stopping;
    for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden)) {
        const QString path = folder + QLatin1Char('/') + name;
        const std::optional<Note> note = readNote(path);
        if (note && isRunning(note->owner)) {
            continue; // kept by a KIV that still runs: its programs are its own business
        }
        if (note) {
            const std::vector<Identity> processes = leftoverProcesses(*note);
            stopping.insert(stopping.end(), processes.begin(), processes.end());
        }
        QFile::remove(path); // a note of an earlier boot, a garbled one, or one acted on now
    }
    if (stopping.empty()) {
        co_return std::size_t{0};
    }
    // The deepest first, so that no parent sees a child end and starts another.
    for (auto process = stopping.rbegin(); process != stopping.rend(); ++process) {
        process->signalIfAlive(SIGTERM);
    }
    const auto anyAlive = [&stopping] {
        return std::ranges::any_of(stopping, [](const Identity &process) { return process.isAlive(); });
    };
    const auto graceEnd = std::chrono::steady_clock::now() + gracePeriod;
    while (anyAlive() && std::chrono::steady_clock::now() < graceEnd) {
        co_await QCoro::sleepFor(pollInterval);
    }
    for (const Identity &process : stopping) {
        process.signalIfAlive(SIGKILL);
    }
    const auto killEnd = std::chrono::steady_clock::now() + killWait;
    while (anyAlive() && std::chrono::steady_clock::now() < killEnd) {
        co_await QCoro::sleepFor(pollInterval);
    }
    co_return stopping.size();
}

std::vector<pid_t> runningLeftovers(const QString &folder)
{
    std::vector<pid_t> running;
    for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden)) {
        if (const std::optional<Note> note = readNote(folder + QLatin1Char('/') + name)) {
            for (const Identity &process : leftoverProcesses(*note)) {
                running.push_back(process.pid);
            }
        }
    }
    return running;
}

} // namespace kiv::OwnedProcessRecord
