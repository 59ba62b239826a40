#pragma once

#include <QString>
#include <QTemporaryDir>

#include "core/foundation/FileDescriptor.h"

namespace kiv::test {

/// A local stream socket that accepts connections (the kernel completes them; nobody reads) in a
/// fresh folder, for code that asks whether a service listens on its socket.
class ListeningUnixSocket
{
public:
    ListeningUnixSocket();

    QString path() const { return m_folder.filePath(QStringLiteral("socket")); }

private:
    QTemporaryDir m_folder;
    FileDescriptor m_socket;
};

} // namespace kiv::test
