#pragma once

#include <QString>
#include <QStringList>

namespace kiv::test::HostWords {

/// Whom the package builders' sentences and cache speak to: a developer of the source tree (the
/// test kit and `scripts/run.sh`, the default), or a user of the package host installed with
/// KIV's Debian package, who has no source tree and installs programs with apt. Set once, before
/// anything is packed.
enum class Audience
{
    sourceTree,
    packageUsers
};
void setAudience(Audience audience);
Audience audience();

/// How to get what the Debian packages `packages` hold: "run scripts/install-deps.sh" for the
/// source tree, "install it with: sudo apt install <packages>" for package users.
QString installAdvice(const QStringList &packages);

/// The name of the folder below the user's cache folder that the builders keep their work in:
/// "kiv-test-kit" for the source tree, the host's own "kiv-dev-origin" for package users.
QString cacheFolderName();

/// What Bun's package from the npm registry is called in sentences.
QString bunPackageName();

} // namespace kiv::test::HostWords
