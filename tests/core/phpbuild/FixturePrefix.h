#pragma once

#include <QString>

namespace kiv::test {

/// Pieces of a small prepared prefix, for the tests of what is done with one.
namespace FixturePrefix {

/// The system's pkg-config program as `bin/pkg-config-real` behind the static-only wrapper
/// `bin/pkg-config`, as a preparation installs them.
void installPkgConfig(const QString &prefix);

/// `lib/pkgconfig/libcurl.pc` and `libpq.pc` naming `prefix` by its path, as an install writes
/// them: libcurl answers "-I<prefix>/include/curl" and "-L<prefix>/lib -lcurl -lz", libpq
/// "-L<prefix>/lib -lpq -lpgcommon_shlib -lpgport_shlib -lm".
void writeClientMetadata(const QString &prefix);

} // namespace FixturePrefix
} // namespace kiv::test
