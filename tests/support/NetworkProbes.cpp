#include "support/NetworkProbes.h"

#include <QProcess>

#include "support/EventWait.h"

namespace kiv::test {

ProgramRun runProgram(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.start();
    const bool ended =
        waitUntil([&process] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(20));
    if (!ended) {
        process.kill();
        process.waitForFinished();
    }
    QString errors = QString::fromUtf8(process.readAllStandardError());
    if (!ended) {
        errors += QStringLiteral("(killed: still running after its deadline)\n");
    } else if (process.error() == QProcess::FailedToStart) {
        errors += QStringLiteral("(could not start: %1)\n").arg(process.errorString());
    }
    return {ended && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()), errors,
            (QStringList(program) << arguments).join(u' ')};
}

std::string describe(const ProgramRun &run)
{
    return (run.command +
            QStringLiteral(" ended with exit code %1\nstandard output:\n%2\nstandard error:\n%3")
                .arg(run.exitCode)
                .arg(run.output, run.errors))
        .toStdString();
}

testing::AssertionResult succeeded(const ProgramRun &run)
{
    if (run.exitCode == 0) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << describe(run);
}

Fetched fetch(const QString &url, const QString &hostAndPort, const QString &authority)
{
    QStringList arguments{QStringLiteral("-sS"),
                          QStringLiteral("--max-time"),
                          QStringLiteral("10"),
                          QStringLiteral("--noproxy"),
                          QStringLiteral("*"),
                          QStringLiteral("--resolve"),
                          hostAndPort + QStringLiteral(":127.0.0.1"),
                          QStringLiteral("-w"),
                          QStringLiteral("\n%{http_code} %{redirect_url}"),
                          url};
    if (!authority.isEmpty()) {
        arguments << QStringLiteral("--cacert") << authority;
    }
    const QString output = runProgram(QStringLiteral("curl"), arguments).output;
    const qsizetype split = output.lastIndexOf(QLatin1Char('\n'));
    const QString trailer = output.mid(split + 1);
    return {trailer.section(QLatin1Char(' '), 0, 0), output.left(split),
            trailer.section(QLatin1Char(' '), 1)};
}

QString dig(quint16 port, const QString &name)
{
    const ProgramRun run =
        runProgram(QStringLiteral("dig"),
                   {QStringLiteral("@127.0.0.1"), QStringLiteral("-p"), QString::number(port), name,
                    QStringLiteral("A"), QStringLiteral("+tries=1"), QStringLiteral("+time=2")});
    if (run.output.contains(QStringLiteral("status: NXDOMAIN"))) {
        return QStringLiteral("NXDOMAIN");
    }
    const QStringList lines = run.output.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const QStringList fields = line.simplified().split(QLatin1Char(' '));
        if (fields.size() == 5 && fields[0] == name + QLatin1Char('.') && fields[3] == QLatin1String("A")) {
            return fields[4];
        }
    }
    return QStringLiteral("no answer");
}

} // namespace kiv::test
