#include "support/QtMessageGuard.h"

#include <algorithm>
#include <array>
#include <atomic>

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
const std::array<AllowedWarning, 4> allowedWarnings{{
    {"This plugin does not support propagateSizeHints()",
     "the offscreen platform of the widget tests cannot hand a window's size limits to a display"},
    {"This plugin does not support raise()",
     "the offscreen platform has no window stack: bringing a window forward is a request to a desktop"},
    {"No suitable graphics backend found", "the offscreen platform has no OpenGL: Qt WebEngine says so once "
                                           "and renders the site preview in software"},
    {"This plugin does not support grabbing the keyboard",
     "the offscreen platform has no keyboard to grab: a popover grabs it on a real display only"},
}};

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
    return std::any_of(allowedWarnings.begin(), allowedWarnings.end(),
                       [&message](const AllowedWarning &allowed) {
                           return message.startsWith(QLatin1StringView(allowed.start));
                       });
}

} // namespace kiv::test
