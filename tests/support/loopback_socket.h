// A TCP socket on 127.0.0.1 for tests that need a real port: bound to one
// the kernel picks, listening unless asked not to. Test-only, no GoogleTest
// dependency: a failure shows as fd -1 or port 0.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace postwick::test {

struct LoopbackSocket {
  int fd = -1;
  int port = 0;
};

// `backlog` 0: bound only, so that nothing accepts on the port once it is
// closed (a port known to refuse).
inline LoopbackSocket bindLoopback(int backlog) {
  LoopbackSocket bound;
  bound.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bound.fd < 0 || ::bind(bound.fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      (backlog > 0 && ::listen(bound.fd, backlog) != 0) ||
      ::getsockname(bound.fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (bound.fd >= 0) ::close(bound.fd);
    return {};
  }
  bound.port = ntohs(address.sin_port);
  return bound;
}

}  // namespace postwick::test
