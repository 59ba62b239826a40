#include "core/externaldb/adoption/ExternalDatabaseImportSettlement.h"

#include <algorithm>

#include "core/externaldb/adoption/ExternalDatabaseAdoptionStore.h"
#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "core/foundation/ErrorReply.h"

namespace kiv {

QCoro::Task<std::optional<QString>> settleExternalDatabaseImport(ExternalDatabaseAdoptionStore *adoption,
                                                                 ExternalDatabaseManager *connections,
                                                                 ExternalDatabaseConnection original,
                                                                 QUuid service)
{
    std::optional<QString> failure;
    try {
        adoption->adopted(original, service);
    } catch (...) {
        failure = QStringLiteral("Imported successfully. KIV couldn’t save the discovery preference: ") +
                  errorReply(std::current_exception()).sentence;
    }
    const auto &saved = connections->connections();
    const bool replaces =
        std::any_of(saved.begin(), saved.end(),
                    [&original](const ExternalDatabaseConnection &entry) { return entry.id == original.id; });
    if (!replaces) {
        co_return failure;
    }
    std::optional<QString> removal;
    try {
        QCoro::Task<> removing = connections->remove(original.id);
        co_await std::move(removing);
    } catch (...) {
        removal =
            QStringLiteral("Imported successfully. KIV couldn’t remove the previous connection entry: ") +
            errorReply(std::current_exception()).sentence;
    }
    if (removal) {
        failure = failure ? *failure + QLatin1Char('\n') + *removal : *removal;
    }
    co_return failure;
}

} // namespace kiv
