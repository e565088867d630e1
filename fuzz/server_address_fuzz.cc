// Feeds arbitrary SMTP_SERVER texts to the split and, whenever it accepts
// one, compares what the delivery decides with what the resolver would
// connect to, asked for numbers only (AI_NUMERICHOST | AI_NUMERICSERV), so
// that no name is ever looked up:
//   - a port of digits alone is from 1 to 65535;
//   - where the resolver reads the host as an address and the delivery
//     connects, the split marks the host as an address literal, the delivery
//     connects to exactly that address, under that host as its name, to the
//     port the resolver reads and the digits say (never port 0), on the
//     plain path exactly when the port is written "25".
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <memory>
#include <vector>

#include "config.h"
#include "delivery.h"
#include "message.h"
#include "text.h"
#include "transport.h"

namespace {

using postwick::Result;
using postwick::ServerAddress;

std::string_view currentInput;

void require(bool condition, const char* what, std::string_view detail = {}) {
  if (condition) return;
  std::fprintf(stderr, "property violated: %s\nSMTP_SERVER: %s\n%s%s", what,
               postwick::text::quote(currentInput).c_str(), detail.empty() ? "" : "detail: ",
               detail.empty() ? "" : (std::string(detail) + "\n").c_str());
  std::abort();
}

// An address as the resolver gives it: family, the address bytes and the port.
struct Endpoint {
  int family = 0;
  std::string address;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

std::string describe(const std::vector<Endpoint>& endpoints) {
  std::string text;
  for (const Endpoint& endpoint : endpoints) {
    char shown[INET6_ADDRSTRLEN] = "?";
    inet_ntop(endpoint.family, endpoint.address.data(), shown, sizeof shown);
    text += std::string(shown) + " port " + std::to_string(endpoint.port) + "; ";
  }
  return text;
}

Endpoint endpointOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return {AF_INET, std::string(reinterpret_cast<const char*>(&v4.sin_addr), sizeof v4.sin_addr), ntohs(v4.sin_port)};
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  return {AF_INET6, std::string(reinterpret_cast<const char*>(&v6.sin6_addr), sizeof v6.sin6_addr), ntohs(v6.sin6_port)};
}

// What getaddrinfo gives for `host` and `port` with `flags`, or nothing.
std::optional<std::vector<Endpoint>> lookUp(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return std::nullopt;
  std::vector<Endpoint> endpoints;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    sockaddr_storage address{};
    std::memcpy(&address, entry->ai_addr, std::min<std::size_t>(entry->ai_addrlen, sizeof address));
    endpoints.push_back(endpointOf(address));
  }
  freeaddrinfo(found);
  return endpoints;
}

// The address bytes of an address literal (its zone left out), as inet_pton reads it.
std::optional<Endpoint> literalAddress(std::string_view host) {
  const std::string address(host.substr(0, host.find('%')));
  unsigned char bytes[sizeof(in6_addr)];
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1) return Endpoint{AF_INET, std::string(reinterpret_cast<char*>(bytes), 4), 0};
  if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) return Endpoint{AF_INET6, std::string(reinterpret_cast<char*>(bytes), 16), 0};
  return std::nullopt;
}

// The value of a port of digits alone, at most 65536 (for anything larger);
// nothing for any other text.
std::optional<unsigned> digitsValue(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  unsigned value = 0;
  for (char digit : text) value = std::min(65536u, value * 10 + static_cast<unsigned>(digit - '0'));
  return value;
}

// What the delivery hands to connecting: the server name and the path.
struct Connect {
  std::string serverName;
  postwick::Connection connection;
  std::vector<Endpoint> endpoints;
};

std::optional<Connect> connectionOf(std::string_view server) {
  std::optional<Connect> made;
  postwick::DeliveryEnvironment environment{
      .resolve = [](std::string_view address) { return postwick::resolveServer(address); },
      .connect = [&](const postwick::ResolvedServer& resolved, postwick::Connection connection,
                     std::string_view serverName, const postwick::SmtpLimits&,
                     const std::function<void()>& whileConnecting) -> Result<std::unique_ptr<postwick::Stream>> {
        whileConnecting();
        made = Connect{std::string(serverName), connection, {}};
        for (const postwick::ServerEndpoint& endpoint : resolved.endpoints) {
          made->endpoints.push_back(endpointOf(endpoint.address));
        }
        return postwick::makeError("not connected while fuzzing");
      },
      .limits = {},
      .printLine = [](std::string_view) {},
      .message = &postwick::systemEnvironment(),
      .confine = {},
  };
  postwick::MailMessage message;
  message.FromAddress = "sender@example.org";
  message.Recipients = {"rcpt@example.net"};
  postwick::Config config;
  config.SenderEmail = "sender@example.org";
  config.EmailPassword = postwick::SecretString("password");
  config.HasMailKey = true;
  config.SMTPServer = std::string(server);
  (void)postwick::sendEmail(message, std::move(config), environment);
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view server(reinterpret_cast<const char*>(data), size);
  currentInput = server;
  const Result<ServerAddress> split = postwick::splitServerAddress(server);
  if (!split) return 0;
  const ServerAddress& address = *split;
  // The resolver takes C strings; resolveServer refuses a NUL in either part.
  if (address.host.find('\0') != std::string::npos || address.port.find('\0') != std::string::npos) return 0;

  if (const auto written = digitsValue(address.port)) {
    require(*written >= 1 && *written <= 65535, "a port outside 1 to 65535 accepted");
  }

  // Hosts the resolver reads as a number only: any other would be looked up
  // by name. For those the resolver needs no name service, the delivery's
  // own resolving included.
  if (!lookUp(address.host, "25", AI_NUMERICHOST | AI_NUMERICSERV)) return 0;
  const std::optional<Connect> made = connectionOf(server);
  if (!made) return 0;  // refused before connecting: "*", a port by no known name
  require(address.literal, "the delivery connects to an address that the split took for a name",
          describe(made->endpoints));
  const std::optional<Endpoint> literal = literalAddress(address.host);
  require(literal.has_value(), "an address literal that inet_pton does not read");
  require(made->serverName == address.host, "the delivery connects under another name than the split's host",
          made->serverName);
  require((made->connection == postwick::Connection::kPlain) == (address.port == "25"),
          "the path is not chosen by the port written \"25\"");
  require(!made->endpoints.empty(), "an address literal resolved to no address");
  const auto numeric = lookUp(address.host, address.port, AI_NUMERICHOST | AI_NUMERICSERV);
  for (const Endpoint& endpoint : made->endpoints) {
    require(endpoint.family == literal->family && endpoint.address == literal->address,
            "the delivery connects to another address than the split's", describe(made->endpoints));
    require(endpoint.port != 0, "the delivery connects to port 0", describe(made->endpoints));
    if (numeric) {
      require(numeric->size() == 1 && endpoint.port == numeric->front().port,
              "the delivery connects to another port than the resolver reads", describe(made->endpoints));
    }
    if (const auto written = digitsValue(address.port)) {
      require(endpoint.port == *written, "the delivery connects to another port than written",
              describe(made->endpoints));
    }
  }
  return 0;
}
