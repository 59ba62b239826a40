#pragma once

#include <signal.h>
#include <spawn.h>

namespace kiv {

/// The file actions and attributes of one `posix_spawn`, released together. The child starts with
/// no blocked signals and default handlers, whatever the app set; `flags` adds to that (for
/// example `POSIX_SPAWN_SETSID` for a session of its own).
class SpawnSettings
{
public:
    explicit SpawnSettings(short flags = 0)
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes,
                                 static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | flags));
    }
    ~SpawnSettings()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSettings(const SpawnSettings &) = delete;
    SpawnSettings &operator=(const SpawnSettings &) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

} // namespace kiv
