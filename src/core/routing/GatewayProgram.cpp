#include "core/routing/GatewayProgram.h"

#include "core/foundation/DataRoot.h"
#include "core/foundation/ProcessRunner.h"
#include "core/routing/LocalRoutingPaths.h"

namespace kiv::GatewayProgram {

namespace {

QCoro::Task<> runToSuccess(QString executable, QStringList arguments, CancellationToken cancel)
{
    ProcessRunner::Request request;
    request.executable = std::move(executable);
    request.arguments = std::move(arguments);
    request.timeout = commandTimeout;
    request.outputLimit = commandOutputLimit;
    const ProcessResult result = co_await ProcessRunner::run(std::move(request), std::move(cancel));
    result.requireSuccess();
}

} // namespace

QCoro::Task<> validate(QString executable, QString document, CancellationToken cancel)
{
    QStringList arguments{QStringLiteral("validate"), QStringLiteral("--config"), document};
    co_await runToSuccess(std::move(executable), std::move(arguments), std::move(cancel));
}

QCoro::Task<> reload(QString executable, QString adminAddress, QString document, bool force,
                     CancellationToken cancel)
{
    QStringList arguments{QStringLiteral("reload"), QStringLiteral("--address"), adminAddress,
                          QStringLiteral("--config"), document};
    if (force) {
        arguments << QStringLiteral("--force");
    }
    co_await runToSuccess(std::move(executable), std::move(arguments), std::move(cancel));
}

SiteOwnedProcess::Launch runLaunch(const QString &executable, const DataRoot &root)
{
    return SiteOwnedProcess::Launch{
        .executable = executable,
        .arguments = {QStringLiteral("run"), QStringLiteral("--config"),
                      LocalRoutingPaths::gatewayDocument(root)},
        .directory = LocalRoutingPaths::folder(root),
        // Every browser request passes this process, which allocates a little for each and keeps
        // a small heap, so the Go runtime's default collects many times a second. Collecting when
        // the heap has grown by four times its live size rather than by once costs a few tens of
        // megabytes and saves about a tenth of the gateway's processor time per request
        // (bench/README.md).
        .environment = {{QStringLiteral("XDG_DATA_HOME"), LocalRoutingPaths::gatewayData(root)},
                        {QStringLiteral("XDG_CONFIG_HOME"), LocalRoutingPaths::gatewayConfig(root)},
                        {QStringLiteral("GOGC"), QStringLiteral("400")}},
        .removingEnvironment = {},
        .logPath = LocalRoutingPaths::gatewayLog(root),
    };
}

} // namespace kiv::GatewayProgram
