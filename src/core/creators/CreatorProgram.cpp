#include "core/creators/CreatorProgram.h"

#include "core/foundation/ProcessRunner.h"

namespace kiv {

QCoro::Task<ProcessResult> runCreatorProgram(QString executable, QStringList arguments,
                                             std::optional<QString> directory, EnvironmentMap environment,
                                             double timeout, std::int64_t outputLimit,
                                             CancellationToken cancel)
{
    ProcessRunner::Request request{.executable = std::move(executable),
                                   .arguments = std::move(arguments),
                                   .directory = std::move(directory),
                                   .environment = std::move(environment),
                                   .removingEnvironment = {},
                                   .timeout = timeout,
                                   .outputLimit = outputLimit,
                                   .standardInput = std::nullopt,
                                   .onOutput = {}};
    QCoro::Task<ProcessResult> running = ProcessRunner::run(std::move(request), std::move(cancel));
    co_return co_await std::move(running);
}

QCoro::Task<ProcessResult> runRequiredProgram(QString executable, QStringList arguments,
                                              std::optional<QString> directory, EnvironmentMap environment,
                                              double timeout, std::int64_t outputLimit,
                                              CancellationToken cancel)
{
    QCoro::Task<ProcessResult> running =
        runCreatorProgram(std::move(executable), std::move(arguments), std::move(directory),
                          std::move(environment), timeout, outputLimit, std::move(cancel));
    ProcessResult result = co_await std::move(running);
    result.requireSuccess();
    co_return result;
}

} // namespace kiv
