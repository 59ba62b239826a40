#pragma once

#include <QString>

#include <functional>

namespace kiv::test {

/// `${XDG_CACHE_HOME:-~/.cache}/kiv-test-kit/<relative>` (`kiv-dev-origin` for the installed
/// host, see HostWords): what the test kit keeps between runs,
/// shared by every checkout's runs on the machine.
QString testKitCacheFolder(const QString &relative);

/// The real path of the finished cache entry `entry`, first made by `make` when there is none.
/// Every checkout's runs share an entry, so it is made under a lock on a file beside it (the
/// machine-wide lock a second run waits on), in a folder of its own that `make` fills, and then
/// published as `entry` by one rename of a link to that folder: a run sees either no entry or a
/// whole one, and a run killed while making leaves nothing under the entry's name. The folder stays
/// where it was made, so what `make` builds may record its own path. Whatever `make` throws is
/// thrown on, with its folder removed.
QString publishedCacheEntry(const QString &entry, const std::function<void(const QString &folder)> &make);

} // namespace kiv::test
