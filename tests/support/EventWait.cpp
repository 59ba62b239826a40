#include "support/EventWait.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <unistd.h>

#include <QDeadlineTimer>
#include <QEventLoop>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVError.h"

namespace kiv::test {

std::chrono::milliseconds scaledToLoad(std::chrono::milliseconds deadline)
{
    double load = 0;
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (::getloadavg(&load, 1) != 1 || processors < 1) {
        return deadline;
    }
    const double factor = std::clamp(load / static_cast<double>(processors), 1.0, maximumLoadFactor);
    return std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(static_cast<double>(deadline.count()) * factor));
}

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds deadline)
{
    const QDeadlineTimer timer(scaledToLoad(deadline));
    // The tick wakes the loop now and then, so the condition is looked at even when no event comes.
    QTimer tick;
    tick.start(10);
    QEventLoop loop;
    while (!condition()) {
        if (timer.hasExpired()) {
            return false;
        }
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

QString outcome(const std::function<void()> &operation)
{
    try {
        operation();
    } catch (const KIVError &error) {
        return error.message();
    } catch (const CancellationError &) {
        return QStringLiteral("cancelled");
    } catch (const KindedError &error) {
        return error.sentence();
    } catch (const std::system_error &) {
        return QStringLiteral("system error");
    } catch (const nlohmann::json::exception &) {
        return QStringLiteral("json error");
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
    return QStringLiteral("ok");
}

void failHungTask(std::chrono::milliseconds deadline)
{
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "%s.%s: an awaited task was still running after %lld ms\n",
                 test ? test->test_suite_name() : "?", test ? test->name() : "?",
                 static_cast<long long>(deadline.count()));
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

TriggerWhen::TriggerWhen(std::function<bool()> condition, std::function<void()> action)
{
    QObject::connect(&m_tick, &QTimer::timeout,
                     [this, condition = std::move(condition), action = std::move(action)] {
                         if (condition()) {
                             m_tick.stop();
                             m_fired = true;
                             action();
                         }
                     });
    m_tick.start(10);
}

} // namespace kiv::test
