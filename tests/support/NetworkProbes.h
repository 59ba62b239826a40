#pragma once

#include <QString>
#include <QStringList>

namespace kiv::test {

/// How a program run by a probe ended and what it printed on standard output.
struct ProgramRun
{
    int exitCode = -1;
    QString output;
};

/// Runs `program` to its end (at most 20 s) while the event loop keeps running, so a server in
/// the test's own process can answer it.
ProgramRun runProgram(const QString &program, const QStringList &arguments);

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
