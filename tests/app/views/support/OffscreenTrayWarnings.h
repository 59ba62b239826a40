#pragma once

#include <QString>
#include <QtGlobal>

namespace kiv::test {

/// Drops the one warning Qt's own tray fallback writes where no display server runs (it looks
/// for a tray window the offscreen platform cannot have); every other message passes on.
class OffscreenTrayWarnings
{
public:
    OffscreenTrayWarnings() { previous = qInstallMessageHandler(filter); }
    ~OffscreenTrayWarnings() { qInstallMessageHandler(previous); }
    OffscreenTrayWarnings(const OffscreenTrayWarnings &) = delete;
    OffscreenTrayWarnings &operator=(const OffscreenTrayWarnings &) = delete;

private:
    static void filter(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (!message.contains(QStringLiteral("systemTrayWindowChanged")) && previous) {
            previous(type, context, message);
        }
    }
    static inline QtMessageHandler previous = nullptr;
};

} // namespace kiv::test
