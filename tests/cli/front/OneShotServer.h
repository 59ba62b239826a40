#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "controlwire/ControlSocket.h"
#include "runtimerules/FrontError.h"

namespace kiv::front::test {

/// A one-shot server at `path` that reads one line and answers with `reply(line)`; an empty
/// answer closes the connection without a reply.
class OneShotServer
{
public:
    OneShotServer(const std::string &path, std::function<std::string(const std::string &)> reply)
    {
        m_descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = ControlSocket::address(path);
        bind(m_descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        listen(m_descriptor, 4);
        m_thread = std::thread([this, reply] {
            const int connection = accept(m_descriptor, nullptr, nullptr);
            try {
                received = ControlSocket::readLine(connection, 1 << 20);
                const std::string answer = reply(received);
                if (!answer.empty()) {
                    ControlSocket::writeLine(answer, connection);
                }
            } catch (const FrontError &) {
            }
            close(connection);
        });
    }
    ~OneShotServer()
    {
        m_thread.join();
        close(m_descriptor);
    }
    OneShotServer(const OneShotServer &) = delete;
    OneShotServer &operator=(const OneShotServer &) = delete;

    std::string received;

private:
    int m_descriptor = -1;
    std::thread m_thread;
};

} // namespace kiv::front::test
