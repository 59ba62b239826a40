#include "core/serving/FolderChangeWake.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QSocketNotifier>

#include "core/foundation/NextSignal.h"

namespace kiv {

namespace {

/// One change-notice instance for the whole process, kept open: the kernel's release of an
/// instance waits for every reader of its marks to leave (7-14 ms measured here), and a child
/// being started holds a copy of every descriptor until it runs its program, so an instance
/// closed for each wait held up the start that made it, or the next child's.
class FolderNotices final
{
public:
    static FolderNotices &instance()
    {
        static FolderNotices notices;
        return notices;
    }

    /// The watch of `folder` for `wake`; -1 when it cannot be watched.
    int watch(const QString &folder, FolderChangeWake *wake)
    {
        if (m_notices < 0) {
            return -1;
        }
        if (!m_notifier) {
            // Goes with the application: nothing is read once its event loop is gone.
            m_notifier = new QSocketNotifier(m_notices, QSocketNotifier::Read, QCoreApplication::instance());
            QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [this] { drain(); });
        }
        // What Qt's watch of a folder asks for, and its own move.
        constexpr std::uint32_t anyChange =
            IN_ATTRIB | IN_MOVE | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
        const int watch = ::inotify_add_watch(m_notices, QFile::encodeName(folder).constData(), anyChange);
        if (watch >= 0) {
            m_wakes[watch].insert(wake);
        }
        return watch;
    }

    void unwatch(int watch, FolderChangeWake *wake)
    {
        const auto found = m_wakes.find(watch);
        if (found == m_wakes.end()) {
            return;
        }
        found->second.erase(wake);
        if (found->second.empty()) {
            m_wakes.erase(found);
            ::inotify_rm_watch(m_notices, watch);
        }
    }

private:
    FolderNotices()
        : m_notices(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {}

    void drain()
    {
        std::set<int> changed;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t count = ::read(m_notices, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                break;
            }
            for (ssize_t offset = 0; offset + ssize_t(sizeof(inotify_event)) <= count;) {
                inotify_event event{};
                std::memcpy(&event, buffer + offset, sizeof event);
                changed.insert(event.wd);
                offset += ssize_t(sizeof(inotify_event) + event.len);
            }
        }
        for (const int watch : changed) {
            const auto found = m_wakes.find(watch);
            if (found == m_wakes.end()) {
                continue;
            }
            // A copy: a wake told may end other waits on the folder, or its own.
            const std::set<FolderChangeWake *> wakes = found->second;
            for (FolderChangeWake *wake : wakes) {
                const auto still = m_wakes.find(watch);
                if (still != m_wakes.end() && still->second.contains(wake)) {
                    Q_EMIT wake->changed();
                }
            }
        }
    }

    int m_notices = -1;
    QPointer<QSocketNotifier> m_notifier;
    std::map<int, std::set<FolderChangeWake *>> m_wakes;
};

} // namespace

FolderChangeWake::FolderChangeWake(const QString &folder)
    : m_watch(FolderNotices::instance().watch(folder, this))
{}

FolderChangeWake::~FolderChangeWake()
{
    if (m_watch >= 0) {
        FolderNotices::instance().unwatch(m_watch, this);
    }
}

QCoro::Task<> FolderChangeWake::wait(std::chrono::milliseconds limit)
{
    co_await NextSignal(this, &FolderChangeWake::changed, limit);
}

} // namespace kiv
