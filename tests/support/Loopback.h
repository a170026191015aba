#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

// The address of a port on 127.0.0.1, where every peer of the tests listens; port 0 asks the
// kernel for a free one.
inline sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}
