#include "support/ListeningUnixSocket.h"

#include <cstring>
#include <stdexcept>

#include <sys/socket.h>
#include <sys/un.h>

#include <QFile>

namespace kiv::test {

ListeningUnixSocket::ListeningUnixSocket()
    : m_socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    const QByteArray name = QFile::encodeName(path());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!m_socket.isOpen() || name.size() >= static_cast<qsizetype>(sizeof address.sun_path)) {
        throw std::runtime_error("could not make a local socket for the test");
    }
    std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
    // Nothing accepts: every status read leaves its connection queued, and a full queue would
    // block the next read's connect. The largest queue lets a test read the status many times.
    if (::bind(m_socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(m_socket.get(), SOMAXCONN) != 0) {
        throw std::runtime_error("could not listen on a local socket for the test");
    }
}

} // namespace kiv::test
