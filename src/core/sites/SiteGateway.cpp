#include "core/sites/SiteGateway.h"

#include <QFileInfo>

#include "core/foundation/ProcessRunner.h"

namespace kiv::SiteGateway {

namespace {

constexpr double validationTimeout = 15;
constexpr std::int64_t testRunOutputLimit = 2'000'000;

} // namespace

ProcessRunner::Request validation(const QString &caddy, const QString &document)
{
    ProcessRunner::Request request;
    request.executable = caddy;
    request.arguments = {QStringLiteral("validate"), QStringLiteral("--config"), document};
    request.timeout = validationTimeout;
    request.outputLimit = testRunOutputLimit;
    return request;
}

QCoro::Task<> validate(QString caddy, QString document, CancellationToken cancel)
{
    ProcessRunner::Request request = validation(caddy, document);
    (co_await ProcessRunner::run(std::move(request), cancel)).requireSuccess();
}

SiteOwnedProcess::Launch launch(const DataRoot &root, const QString &caddy, const QString &document,
                                const QString &log)
{
    return {caddy,
            {QStringLiteral("run"), QStringLiteral("--config"), document},
            QFileInfo(document).absolutePath(),
            {{QStringLiteral("XDG_DATA_HOME"), root.file(QStringLiteral("caddy/data"))},
             {QStringLiteral("XDG_CONFIG_HOME"), root.file(QStringLiteral("caddy/config"))}},
            {},
            log};
}

} // namespace kiv::SiteGateway
