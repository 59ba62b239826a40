#include "support/QtMessageGuard.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include <QtGlobal>

#include <gtest/gtest.h>

namespace kiv::test {
namespace {

struct AllowedWarning
{
    const char *start; ///< the message begins with this text
    const char *reason;
};

// Each entry says why the warning tells nothing about our code. Keep this list short: a warning
// that points at a fault of ours is mended, not listed.
const AllowedWarning allowedWarnings[] = {
    {"QSocketNotifier: Invalid socket",
     "tests close descriptors under a notifier on purpose to check that a dead socket ends a loop"},
};

std::atomic<int> outsideTests = 0;
QtMessageHandler previousHandler = nullptr;

void guardMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (previousHandler != nullptr) {
        previousHandler(type, context, message);
    }
    if (type == QtDebugMsg || type == QtInfoMsg || isAllowedQtWarning(message)) {
        return;
    }
    if (testing::UnitTest::GetInstance()->current_test_info() == nullptr) {
        ++outsideTests;
        return;
    }
    ADD_FAILURE() << "Qt warned: " << message.toStdString();
}

} // namespace

void failOnQtWarnings()
{
    previousHandler = qInstallMessageHandler(guardMessage);
}

int qtWarningsOutsideTests()
{
    return outsideTests;
}

bool isAllowedQtWarning(const QString &message)
{
    return std::any_of(std::begin(allowedWarnings), std::end(allowedWarnings),
                       [&message](const AllowedWarning &allowed) {
                           return message.startsWith(QLatin1StringView(allowed.start));
                       });
}

} // namespace kiv::test
