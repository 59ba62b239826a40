#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <QtGlobal>

namespace kiv {

/// 127.0.0.1 at `port`, for bind, connect and send.
inline sockaddr_in loopbackAddress(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace kiv
