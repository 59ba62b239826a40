#include "app/views/databases/ExternalDatabaseWizardOperation.h"

#include "app/model/OperationRunner.h"

namespace kiv {

StepRunner operationSteps(OperationRunner *runner)
{
    return [runner](RunStep step, CancellationToken cancel) {
        return runner->runOperation(std::move(step), std::move(cancel));
    };
}

} // namespace kiv
