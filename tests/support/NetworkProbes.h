#pragma once

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <string>

namespace kiv::test {

/// How a program run by a probe ended and what it printed.
struct ProgramRun
{
    int exitCode = -1;
    QString output;
    QString errors;
    /// The program and its arguments, for a failure to name.
    QString command;
};

/// Runs `program` to its end (at most 20 s, scaled to the machine's load) while the event loop
/// keeps running, so a server in the test's own process can answer it. A run still going then is
/// killed and ends with exit code -1.
ProgramRun runProgram(const QString &program, const QStringList &arguments);

/// Success when `run` ended with exit code 0; otherwise a failure that gives the command, how it
/// ended and everything it printed, so a failure under load says its cause.
testing::AssertionResult succeeded(const ProgramRun &run);

/// Everything `run` printed, with how it ended, for a failed assertion on it.
std::string describe(const ProgramRun &run);

/// Status code, then the body, of one curl request.
struct Fetched
{
    QString status;
    QString body;
    QString location;
};

/// One curl request to `url` with `hostAndPort` resolved to 127.0.0.1, trusting only `authority`
/// when one is given.
Fetched fetch(const QString &url, const QString &hostAndPort, const QString &authority = {});

/// The A record `dig` gets for `name` from the DNS server on 127.0.0.1:`port`, "NXDOMAIN", or
/// "no answer".
QString dig(quint16 port, const QString &name);

} // namespace kiv::test
