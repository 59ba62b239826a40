#include "core/creators/CreatorProgram.h"

#include "core/foundation/ProcessRunner.h"

namespace kiv {

QCoro::Task<ProcessResult> runRequiredProgram(QString executable, QStringList arguments,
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
    ProcessResult result = co_await std::move(running);
    result.requireSuccess();
    co_return result;
}

} // namespace kiv
