#pragma once

#include <QString>

#include "package-kit/TestSigningKey.h"

namespace kiv::devorigin {

/// The developer origin's private folder: the signing key made on first use and kept there, the
/// folder the packages are served from, and a lock that keeps a second origin out of it. The
/// folder is the user's own and no one else's (0700), the key file too (0600); either refuses to
/// be used otherwise. Nothing here is ever printed.
class DevOriginState
{
public:
    /// Opens `folder`, making it (0700) when it is missing, and locks it for the life of the
    /// process. Throws std::runtime_error with a sentence when it is no private folder of this
    /// user or another origin holds it.
    explicit DevOriginState(QString folder);
    ~DevOriginState();
    DevOriginState(const DevOriginState &) = delete;
    DevOriginState &operator=(const DevOriginState &) = delete;

    /// `${XDG_DATA_HOME:-~/.local/share}/kiv-dev-origin`.
    static QString defaultFolder();

    const QString &folder() const { return m_folder; }
    /// The key in "signing-key.pem", made (Ed25519, 0600) when there is none yet.
    test::TestSigningKey signingKey() const;
    /// "served", emptied: packages of an earlier run are never served again.
    QString freshServedFolder() const;

private:
    QString m_folder;
    int m_lock = -1;
};

} // namespace kiv::devorigin
