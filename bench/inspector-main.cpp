// The inspector's event receiver and dump history on their own, for bench/inspector-events.sh:
//   kiv-bench-inspector serve ROOT PORT   receive until standard input closes, then print the
//                                         number of kept events
//   kiv-bench-inspector load ROOT COUNT   save COUNT events, then print the milliseconds one
//                                         opening of the history takes
#include <chrono>
#include <cstdio>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <qcoro/qcorotask.h>

#include "core/foundation/DataRoot.h"
#include "core/inspector/InspectorCapture.h"
#include "core/inspector/InspectorDumpHistory.h"

using namespace kiv;

namespace {

int serve(const QString &root, quint16 port)
{
    InspectorCapture capture(DataRoot(root), false);
    capture.start(port);
    QObject::connect(&capture, &InspectorCapture::changed, [&capture] {
        static bool announced = false;
        if (capture.isListening() && !announced) {
            announced = true;
            std::puts("ready");
            std::fflush(stdout);
        }
    });
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&input] {
        char byte = 0;
        if (::read(0, &byte, 1) <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
        }
    });
    QCoreApplication::exec();
    QCoro::waitFor(capture.flushHistory());
    std::printf("%zu\n", capture.events().size());
    return 0;
}

int load(const QString &root, int count)
{
    const DataRoot dataRoot(root);
    const InspectorDumpHistory::Opened first = InspectorDumpHistory::open(dataRoot);
    InspectorEventPayload payload;
    payload.kind = QStringLiteral("dump");
    payload.project = QStringLiteral("blog");
    payload.file = QStringLiteral("/srv/blog/app/Http/Controllers/HomeController.php");
    payload.line = 42;
    for (int index = 0; index < count; ++index) {
        InspectorValue::Object value{
            {QStringLiteral("user"), InspectorValue{QStringLiteral("user-%1").arg(index)}},
            {QStringLiteral("id"), InspectorValue{double(index)}}};
        payload.value = InspectorValue{value};
        first.store->appendNow(InspectorEvent(payload, QUuid::createUuid(),
                                              StoredDate(QDateTime::currentDateTimeUtc().addMSecs(index))));
    }
    const auto start = std::chrono::steady_clock::now();
    const InspectorDumpHistory::Opened opened = InspectorDumpHistory::open(dataRoot);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%zu events in %.1f ms\n", opened.events.size(),
                std::chrono::duration<double, std::milli>(elapsed).count());
    return opened.error ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() == 4 && arguments[1] == QLatin1String("serve")) {
        return serve(arguments[2], static_cast<quint16>(arguments[3].toUShort()));
    }
    if (arguments.size() == 4 && arguments[1] == QLatin1String("load")) {
        return load(arguments[2], arguments[3].toInt());
    }
    std::fputs("usage: kiv-bench-inspector serve ROOT PORT | load ROOT COUNT\n", stderr);
    return 2;
}
