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
    // TODO(issue 12): the transfer no longer aborts a reply that has failed already, which was one
    // source of this warning; Qt still prints it from a queued error of its HTTP thread for some
    // replies that ended with an error status, after the reply has reported its first error.
    {"QNetworkReplyImplPrivate::error: Internal problem, this method must only be called once.",
     "Qt 6.4 reports a second error for an HTTP reply that has already failed"},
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
