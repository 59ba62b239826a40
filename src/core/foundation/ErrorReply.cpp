#include "core/foundation/ErrorReply.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"

namespace kiv {

QString errorKindName(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::cancelled:
        return QStringLiteral("cancelled");
    case ErrorKind::refused:
        return QStringLiteral("refused");
    case ErrorKind::network:
        return QStringLiteral("network");
    case ErrorKind::http:
        return QStringLiteral("http");
    case ErrorKind::system:
        return QStringLiteral("system");
    case ErrorKind::data:
        return QStringLiteral("data");
    }
    Q_ASSERT(false && "every error kind has a name");
    return {};
}

ErrorReply errorReply(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError &cancelled) {
        return {ErrorKind::cancelled, QString::fromUtf8(cancelled.what())};
    } catch (const KIVError &refused) {
        return {ErrorKind::refused, refused.message()};
    } catch (const KindedError &kinded) {
        return {kinded.kind(), kinded.sentence()};
    } catch (const nlohmann::json::exception &undecodable) {
        return {ErrorKind::data, QString::fromUtf8(undecodable.what())};
    } catch (const std::system_error &failed) {
        return {ErrorKind::system, QString::fromLocal8Bit(failed.what())};
    } catch (const std::exception &other) {
        return {ErrorKind::system, QString::fromLocal8Bit(other.what())};
    } catch (...) {
        return {ErrorKind::system, QStringLiteral("KIV ran into an unknown error.")};
    }
}

} // namespace kiv
