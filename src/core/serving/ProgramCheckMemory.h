#pragma once

#include <map>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/ProcessResult.h"
#include "core/foundation/ProcessRunner.h"

namespace kiv {

/// One short test run of a program, and everything besides its command line that the answer
/// depends on.
struct ProgramCheck
{
    ProcessRunner::Request request;
    /// Files the program reads, taken by their text: a file rewritten with the same text is the
    /// same input. A missing file counts as missing, so its later appearance is a change.
    QStringList files;
    /// Folders the program reads every file of (PHP's scan folders): the sorted names of their
    /// entries and the text of each regular file among them.
    QStringList folders;
    /// Files the program loads as code (extension modules), taken by their identity, as the
    /// program itself is.
    QStringList libraries;
    /// A folder made afresh for every start by the same rules, whose path is replaced by a fixed
    /// mark in the arguments, the environment and the files' text, so that two starts that
    /// differ only in it share their check. Empty: nothing is replaced.
    QString freshFolder;
};

/// Remembers the checks that passed: the answer of an unchanged program to an unchanged input is
/// the same, so its run is not made again. A check is keyed by
/// the identity of the program's file (links resolved: device, inode, size, modification and
/// status-change times) and a digest of its arguments, its whole environment, its working folder
/// and the input named in ProgramCheck. Replacing or touching the program, or any change in its
/// input, makes the next check run again. Main thread only.
///
/// With a store file the memory outlives the process: it is read on first use and written whole
/// and atomically after each check it newly remembers, so a later session over the same data
/// root starts with what passed before. A store that cannot be read, is not in the expected form
/// or does not match its own digest is ignored whole (every check runs again and a new store
/// replaces it); failing to write it only leaves the memory to the process.
///
/// An input file or folder is read again only when its identity (device, inode, size,
/// modification and status-change times) has changed since the memory last read it, as the
/// program's own file is judged. What changed too shortly before it was read, while a later change
/// could still carry the same times, is read again every time until it has settled: 20 ms for
/// times kept below the second, 2 s for times in whole seconds.
/// The digest that goes into the keys for such an input is made again only then too: it is kept
/// as the input reads with no fresh folder, and a start whose fresh folder the input does not
/// name takes it as it is.
class ProgramCheckMemory final
{
public:
    /// Remembers for the life of the process only.
    ProgramCheckMemory();
    explicit ProgramCheckMemory(QString storeFile);
    ~ProgramCheckMemory();
    ProgramCheckMemory(const ProgramCheckMemory &) = delete;
    ProgramCheckMemory &operator=(const ProgramCheckMemory &) = delete;

    /// While one lives, the checks the memory starts read each input file and folder they name
    /// once between them, for checks started together over the same files (PHP's ini files).
    /// What a check reads after its run, to see that nothing changed meanwhile, is read afresh.
    class SharedReads final
    {
    public:
        explicit SharedReads(ProgramCheckMemory &memory);
        ~SharedReads();
        SharedReads(const SharedReads &) = delete;
        SharedReads &operator=(const SharedReads &) = delete;

    private:
        ProgramCheckMemory &m_memory;
    };

    /// The result of `check`: remembered when the same check passed before, otherwise the run's
    /// result, which must succeed (`ProcessResult::requireSuccess`). A passed run is remembered
    /// only when the program and its input are the same after the run as before it. Throws what
    /// the runner and `requireSuccess` throw; a failure is never remembered.
    QCoro::Task<ProcessResult> run(ProgramCheck check, CancellationToken cancel);

    /// The key of `check` as things are now; none when the program or an input file cannot be
    /// read (such a check is always run).
    static std::optional<QByteArray> key(const ProgramCheck &check);

    /// Forgets every check, in the store file too.
    void clear();

    /// What SharedReads keeps, and what the memory keeps of the inputs it read; internal.
    struct InputReads;
    struct SettledInputs;

private:
    static std::optional<QByteArray> keyOf(const ProgramCheck &check, InputReads *reads);
    void loadStore();
    void saveStore() const;
    void remember(const QByteArray &key, const ProcessResult &result);

    QString m_storeFile;
    bool m_storeLoaded = false;
    std::map<QByteArray, ProcessResult> m_passed;
    std::unique_ptr<InputReads> m_sharedReads;
    std::unique_ptr<SettledInputs> m_settled;
};

} // namespace kiv
