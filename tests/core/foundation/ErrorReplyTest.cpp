#include "core/foundation/ErrorReply.h"

#include <functional>
#include <system_error>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SystemError.h"

namespace kiv {
namespace {

class UnreachableHost final : public KindedError
{
public:
    const char *what() const noexcept override { return "unreachable"; }
    ErrorKind kind() const noexcept override { return ErrorKind::network; }
    QString sentence() const override { return QStringLiteral("Host packages.test is unreachable."); }
};

ErrorReply replyTo(const std::function<void()> &failing)
{
    try {
        failing();
    } catch (...) {
        return errorReply(std::current_exception());
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

TEST(ErrorReply, GivesEveryFailureItsKindAndSentence)
{
    struct Case
    {
        const char *label;
        std::function<void()> failing;
        ErrorKind kind;
        QString sentence;
    };
    const Case cases[] = {
        {"cancelled", [] { throw CancellationError(); }, ErrorKind::cancelled,
         QStringLiteral("The operation was cancelled.")},
        {"refused", [] { throw KIVError(QStringLiteral("Port 3306 is in use by another program.")); },
         ErrorKind::refused, QStringLiteral("Port 3306 is in use by another program.")},
        {"kinded", [] { throw UnreachableHost(); }, ErrorKind::network,
         QStringLiteral("Host packages.test is unreachable.")},
        {"system", [] { throwSystemError(ENOENT, QStringLiteral("/missing")); }, ErrorKind::system,
         QStringLiteral("/missing: No such file or directory")},
        {"data", [] { [[maybe_unused]] const auto parsed = nlohmann::json::parse("{"); }, ErrorKind::data,
         QString()},
        {"anything else", [] { throw 42; }, ErrorKind::system,
         QStringLiteral("KIV ran into an unknown error.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const ErrorReply reply = replyTo(c.failing);
        EXPECT_EQ(reply.kind, c.kind);
        if (!c.sentence.isEmpty()) {
            EXPECT_EQ(reply.sentence, c.sentence);
        } else {
            EXPECT_FALSE(reply.sentence.isEmpty());
        }
    }
}

TEST(ErrorReply, CountsAFailureWhileCancellingAsTheCancellation)
{
    CancellationToken cancel;
    const auto failing = [&cancel] {
        try {
            throw KIVError(QStringLiteral("The download was cut short."));
        } catch (...) {
            cancel.rethrowUnlessCancelled();
        }
    };
    EXPECT_EQ(replyTo(failing).kind, ErrorKind::refused);
    cancel.cancel();
    EXPECT_EQ(replyTo(failing).kind, ErrorKind::cancelled);
}

} // namespace
} // namespace kiv
