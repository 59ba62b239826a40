#include "core/serving/ProgramCheckMemory.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

/// A program that counts its runs in a file, with the configuration, scan folder, module and
/// per-start folder a check names.
class CheckedProgram
{
public:
    CheckedProgram()
    {
        writeProgram(QByteArray("echo ok"));
        test::writeFile(configuration(), "listen = " + fresh().toUtf8() + "/fpm.sock\n");
        test::writeFile(path(QStringLiteral("scan/10-a.ini")), "a = 1\n");
        test::writeFile(path(QStringLiteral("module.so")), "module");
        QDir().mkpath(fresh());
    }

    QString path(const QString &relative) const { return m_folder.filePath(relative); }
    QString program() const { return path(QStringLiteral("program")); }
    QString configuration() const { return path(QStringLiteral("pool.conf")); }
    QString fresh() const { return path(QStringLiteral("fresh-1")); }

    /// Replaces the program by a new file (another inode) running `body` after counting.
    void writeProgram(const QByteArray &body) const
    {
        const QString staged = path(QStringLiteral("program.new"));
        test::writeFile(
            staged, "#!/bin/sh\necho run >> '" + path(QStringLiteral("runs")).toUtf8() + "'\n" + body + "\n",
            0755);
        QFile::remove(program());
        QFile::rename(staged, program());
    }

    ProgramCheck check() const
    {
        ProgramCheck check;
        check.request.executable = program();
        check.request.arguments = {
            QStringLiteral("-d"),    QStringLiteral("extension=") + path(QStringLiteral("module.so")),
            QStringLiteral("-y"),    configuration(),
            QStringLiteral("--pid"), fresh() + QStringLiteral("/fpm.pid")};
        check.request.environment = {{QStringLiteral("PHPRC"), configuration()}};
        check.request.timeout = 10;
        check.request.outputLimit = 10'000;
        check.files = {configuration()};
        check.folders = {path(QStringLiteral("scan"))};
        check.libraries = {path(QStringLiteral("module.so"))};
        check.freshFolder = fresh();
        return check;
    }

    /// Until every input has settled as the memory judges it (20 ms after its last change on a
    /// file system that keeps times below the second, 2 s on one that keeps whole seconds), so
    /// that the memory keeps what it reads of them and any later change shows in their times.
    void waitUntilSettled() const
    {
        bool fine = false;
        std::int64_t lastChange = 0;
        for (const QString &input :
             {configuration(), path(QStringLiteral("scan")), path(QStringLiteral("scan/10-a.ini"))}) {
            struct stat status = {};
            ASSERT_EQ(::stat(QFile::encodeName(input).constData(), &status), 0);
            for (const timespec &time : {status.st_mtim, status.st_ctim}) {
                fine = fine || time.tv_nsec != 0;
                lastChange = std::max(lastChange, std::int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec);
            }
        }
        const std::int64_t settledAt = lastChange + (fine ? 20'000'000 : 2'000'000'000);
        const auto now = [] {
            timespec time{};
            ::clock_gettime(CLOCK_REALTIME_COARSE, &time);
            return std::int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (now() <= settledAt && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GT(now(), settledAt);
    }

    int runs() const
    {
        QFile file(path(QStringLiteral("runs")));
        return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
    }

private:
    QTemporaryDir m_folder;
};

TEST(ProgramCheckMemory, RunsACheckAgainOnlyWhenTheProgramOrItsInputChanged)
{
    struct Case
    {
        const char *label;
        std::function<void(const CheckedProgram &, ProgramCheck &)> change;
        int runs;
    };
    const Case cases[] = {
        {"nothing changed", [](const CheckedProgram &, ProgramCheck &) {}, 1},
        {"the configuration rewritten with the same text",
         [](const CheckedProgram &p, ProgramCheck &) {
             test::writeFile(p.configuration(), "listen = " + p.fresh().toUtf8() + "/fpm.sock\n");
         },
         1},
        {"only the start's fresh folder differs",
         [](const CheckedProgram &p, ProgramCheck &check) {
             const QString other = p.path(QStringLiteral("fresh-2"));
             test::writeFile(p.configuration(), "listen = " + other.toUtf8() + "/fpm.sock\n");
             check.request.arguments.last() = other + QStringLiteral("/fpm.pid");
             check.freshFolder = other;
         },
         1},
        {"the program replaced by a copy",
         [](const CheckedProgram &p, ProgramCheck &) { p.writeProgram(QByteArray("echo ok")); }, 2},
        {"the program touched",
         [](const CheckedProgram &p, ProgramCheck &) {
             QFile program(p.program());
             program.open(QIODevice::Append);
             program.write("\n");
         },
         2},
        {"the configuration's text changed",
         [](const CheckedProgram &p, ProgramCheck &) {
             test::writeFile(p.configuration(), "listen = other\n");
         },
         2},
        {"a file added to a scanned folder",
         [](const CheckedProgram &p, ProgramCheck &) {
             test::writeFile(p.path(QStringLiteral("scan/20-b.ini")), "");
         },
         2},
        {"a scanned file's text changed",
         [](const CheckedProgram &p, ProgramCheck &) {
             test::writeFile(p.path(QStringLiteral("scan/10-a.ini")), "a = 2\n");
         },
         2},
        {"the module replaced",
         [](const CheckedProgram &p, ProgramCheck &) {
             QFile::remove(p.path(QStringLiteral("module.so")));
             test::writeFile(p.path(QStringLiteral("module.so")), "module");
         },
         2},
        {"another argument",
         [](const CheckedProgram &, ProgramCheck &check) {
             check.request.arguments.append(QStringLiteral("-t"));
         },
         2},
        {"another environment value",
         [](const CheckedProgram &, ProgramCheck &check) {
             check.request.environment.insert_or_assign(QStringLiteral("XDEBUG_MODE"),
                                                        QStringLiteral("debug"));
         },
         2},
    };
    // Started on their own, together with other checks that share what they read, and over
    // inputs the memory keeps from one start to the next because they had settled when read.
    enum class Reads
    {
        own,
        shared,
        settled
    };
    for (const Reads reads : {Reads::own, Reads::shared, Reads::settled}) {
        const bool shared = reads != Reads::own;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.label);
            SCOPED_TRACE(reads == Reads::own      ? "own reads"
                         : reads == Reads::shared ? "shared reads"
                                                  : "settled reads");
            const CheckedProgram program;
            ProgramCheckMemory memory;
            if (reads == Reads::settled) {
                program.waitUntilSettled();
            }
            const auto run = [&](const ProgramCheck &check) {
                std::optional<ProgramCheckMemory::SharedReads> reads;
                if (shared) {
                    reads.emplace(memory);
                }
                QCoro::Task<ProcessResult> started = memory.run(check, {});
                reads.reset();
                return syncWait(std::move(started)).stdout;
            };
            EXPECT_EQ(run(program.check()), QStringLiteral("ok\n"));
            ProgramCheck changed = program.check();
            c.change(program, changed);
            EXPECT_EQ(run(changed), QStringLiteral("ok\n"));
            EXPECT_EQ(program.runs(), c.runs);
        }
    }
}

TEST(ProgramCheckMemory, RemembersNeitherAFailureNorAnAnswerGivenWhileTheInputChanged)
{
    struct Case
    {
        const char *label;
        QByteArray body;
    };
    const Case cases[] = {
        {"a failed check", "echo 'bad pool' >&2; exit 1"},
        {"a configuration changed while the program ran", "echo changed >> \"$PHPRC\"; echo ok"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const CheckedProgram program;
        program.writeProgram(c.body);
        ProgramCheckMemory memory;
        for (int run = 0; run < 2; ++run) {
            try {
                // What was read before the run is shared; what changed during it must still count.
                const ProgramCheckMemory::SharedReads reads(memory);
                syncWait(memory.run(program.check(), {}));
            } catch (const KIVError &error) {
                EXPECT_EQ(error.message(), QStringLiteral("bad pool"));
            }
            // Back to the text the check began with: only the answer given meanwhile is in doubt.
            test::writeFile(program.configuration(), "listen = " + program.fresh().toUtf8() + "/fpm.sock\n");
        }
        EXPECT_EQ(program.runs(), 2);
    }
}

// Short input and long input are digested by different code: a key is as exact for inputs well
// below, around and well above the length where one hands over to the other.
TEST(ProgramCheckMemory, AKeyTellsApartInputsOfEveryLength)
{
    const CheckedProgram program;
    for (const qsizetype length : {qsizetype(1000), qsizetype(65'000), qsizetype(65'520), qsizetype(65'536),
                                   qsizetype(70'000), qsizetype(1'500'000)}) {
        SCOPED_TRACE(length);
        const QByteArray text(length, 'x');
        test::writeFile(program.configuration(), text);
        const std::optional<QByteArray> key = ProgramCheckMemory::key(program.check());
        ASSERT_TRUE(key);
        EXPECT_EQ(key->size(), 32);
        EXPECT_EQ(ProgramCheckMemory::key(program.check()), key);
        ProgramCheck otherArgument = program.check();
        otherArgument.request.arguments.append(QStringLiteral("-t"));
        EXPECT_NE(ProgramCheckMemory::key(otherArgument), key) << "what comes before the file counts too";
        for (const qsizetype changed : {qsizetype(0), length / 2, length - 1}) {
            QByteArray other = text;
            other[changed] = 'y';
            test::writeFile(program.configuration(), other);
            EXPECT_NE(ProgramCheckMemory::key(program.check()), key) << "byte " << changed;
        }
    }
}

// A store of several long answers is longer than a short digest takes: still believed.
TEST(ProgramCheckMemory, ALongStoreIsBelievedByTheNextSession)
{
    const CheckedProgram program;
    program.writeProgram(QByteArray("head -c 15000 /dev/zero | tr '\\0' \"$1\""));
    const QString store = program.path(QStringLiteral("memory/checks.json"));
    const auto checkPrinting = [&program](char letter) {
        ProgramCheck check = program.check();
        check.request.arguments = {QString(QLatin1Char(letter))};
        check.request.outputLimit = 20'000;
        return check;
    };
    const QByteArray letters = "abcde";
    {
        ProgramCheckMemory session(store);
        for (const char letter : letters) {
            EXPECT_EQ(syncWait(session.run(checkPrinting(letter), {})).stdout.size(), 15'000);
        }
    }
    ASSERT_GT(QFileInfo(store).size(), 5 * 15'000);
    ProgramCheckMemory next(store);
    for (const char letter : letters) {
        EXPECT_EQ(syncWait(next.run(checkPrinting(letter), {})).stdout, QString(15'000, QLatin1Char(letter)));
    }
    EXPECT_EQ(program.runs(), 5);
}

TEST(ProgramCheckMemory, AStoreKeepsWhatPassedForTheNextSessionAndIsNeverBelievedDamaged)
{
    struct Case
    {
        const char *label;
        std::function<void(const CheckedProgram &, const QString &store)> change;
        int runs;
    };
    const Case cases[] = {
        {"nothing changed", [](const CheckedProgram &, const QString &) {}, 1},
        {"the program replaced by a copy",
         [](const CheckedProgram &p, const QString &) { p.writeProgram(QByteArray("echo ok")); }, 2},
        {"the configuration's text changed",
         [](const CheckedProgram &p, const QString &) {
             test::writeFile(p.configuration(), "listen = other\n");
         },
         2},
        {"the store removed", [](const CheckedProgram &, const QString &store) { QFile::remove(store); }, 2},
        {"the store cut short",
         [](const CheckedProgram &, const QString &store) {
             QFile file(store);
             file.open(QIODevice::ReadWrite);
             file.resize(file.size() / 2);
         },
         2},
        {"an answer in the store altered",
         [](const CheckedProgram &, const QString &store) {
             QFile file(store);
             file.open(QIODevice::ReadOnly);
             QByteArray text = file.readAll();
             file.close();
             text.replace("ok\\n", "ko\\n");
             test::writeFile(store, text);
         },
         2},
        {"a store of another format",
         [](const CheckedProgram &, const QString &store) {
             QFile file(store);
             file.open(QIODevice::ReadOnly);
             QByteArray text = file.readAll();
             file.close();
             text.replace("\"format\": 2", "\"format\": 1");
             test::writeFile(store, text);
         },
         2},
        {"the store's path taken by a folder",
         [](const CheckedProgram &, const QString &store) {
             QFile::remove(store);
             QDir().mkpath(store);
         },
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const CheckedProgram program;
        const QString store = program.path(QStringLiteral("memory/checks.json"));
        {
            ProgramCheckMemory session(store);
            EXPECT_EQ(syncWait(session.run(program.check(), {})).stdout, QStringLiteral("ok\n"));
        }
        c.change(program, store);
        ProgramCheckMemory next(store);
        EXPECT_EQ(syncWait(next.run(program.check(), {})).stdout, QStringLiteral("ok\n"));
        EXPECT_EQ(program.runs(), c.runs);
    }
}

} // namespace
} // namespace kiv
