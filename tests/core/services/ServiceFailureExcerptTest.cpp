#include "core/services/processes/ServiceFailureExcerpt.h"

#include <gtest/gtest.h>

#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

// What a server that ended during its start wrote, and what its failure sentence quotes.
TEST(ServiceFailureExcerpt, QuotesTheServersErrorLineNotTheFrontOfTheLogsEnd)
{
    // MariaDB's failed start after a killed initialisation: the line at the window's front is cut.
    QString mariadb = QString(1'200, u'x') +
                      u"\n2026-12-28 21:16:05 0 [Warning] Could not increase number of max_open_files to "
                      u"more than 20000 (request: 32144)\n"_s;
    mariadb += u"2026-12-28 21:16:05 0 [Note] Starting MariaDB 10.11.19 as process 4242\n"_s;
    mariadb += u"2026-12-28 21:16:05 0 [ERROR] InnoDB: Header page consists of zero bytes in datafile: "
               u"./ibdata1, Space ID:0, Flags: 0\n"_s;
    mariadb += u"2026-12-28 21:16:05 0 [ERROR] Plugin 'InnoDB' registration as a STORAGE ENGINE failed.\n"_s;
    mariadb += u"2026-12-28 21:16:05 0 [ERROR] Unknown/unsupported storage engine: InnoDB\n"_s;
    mariadb += u"2026-12-28 21:16:05 0 [ERROR] Aborting\n"_s;
    const QString postgres =
        u"2026-12-28 21:16:05.101 UTC [4242] LOG:  starting PostgreSQL 15.18\n"
        u"2026-12-28 21:16:05.102 UTC [4242] FATAL:  lock file \"postmaster.pid\" already exists\n"
        u"2026-12-28 21:16:05.102 UTC [4242] HINT:  Is another postmaster (PID 4000) running in data "
        u"directory \"/data\"?\n"
        u"2026-12-28 21:16:05.103 UTC [4242] LOG:  database system is shut down\n"_s;
    const QString cutNoError = QString(1'700, u'y') + u"\nBad directive or wrong number of arguments\n"_s;

    struct Case
    {
        const char *label;
        QString log;
        QString quoted;
    };
    const Case cases[] = {
        {"MariaDB", mariadb,
         u"[ERROR] InnoDB: Header page consists of zero bytes in datafile: ./ibdata1, Space ID:0, Flags: 0"_s},
        {"PostgreSQL with its hint", postgres,
         u"FATAL: lock file \"postmaster.pid\" already exists HINT: Is another postmaster (PID 4000) running "
         u"in "
         u"data directory \"/data\"?"_s},
        {"PostgreSQL panic", u"LOG:  redo starts\nPANIC:  could not locate a valid checkpoint record\n"_s,
         u"PANIC: could not locate a valid checkpoint record"_s},
        {"only the closing line", u"[Note] Starting\n[ERROR] Aborting\n"_s,
         u"[Note] Starting\n[ERROR] Aborting\n"_s},
        {"no error line, cut front", cutNoError, u"Bad directive or wrong number of arguments\n"_s},
        {"one long line", QString(2'000, u'z'), QString(1'600, u'z')},
        {"empty log", u"No log output yet."_s, u"No log output yet."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ServiceFailureExcerpt::fromLog(c.log), c.quoted);
    }
}

} // namespace
} // namespace kiv
