/*
 * Turns a "host:port" text into a listening TCP socket. splitHostPort takes the text apart, and
 * listenTcp checks the port, resolves the address with getaddrinfo and picks one result. listenOn
 * then creates the socket through the given env, binds it and listens on it. The address handed
 * back is read from the bound socket, so asking for port 0 returns the port the system chose. Each
 * failure comes back as an error naming the address and the step that failed.
 */
#include "http/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace http {
namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the last colon, so "[::1]:80" gives host "::1" and port "80", and ":8080" gives an
// empty host. An unbracketed host that still holds a colon, such as "::1:80", is refused.
common::Result<HostPort> splitHostPort(std::string_view address) {
  auto invalid = [&](const char* why) {
    return common::Error("address " + std::string(address) + ": " + why);
  };
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return invalid("missing port in address");
  HostPort parts{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
  if (!parts.host.empty() && parts.host.front() == '[') {
    if (parts.host.back() != ']') return invalid("missing ']' in address");
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  } else if (parts.host.find(':') != std::string::npos) {
    return invalid("too many colons in address");
  }
  if (parts.port.empty()) return invalid("missing port in address");
  return parts;
}

// Renders the bound address for Listener::address. Any family other than IPv6 is read as IPv4, and
// an IPv6 host comes back bracketed, in the form splitHostPort takes.
std::string formatAddress(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
}

// The socket is moved into the Listener only once bind, listen and getsockname have all worked.
// Each error carries the errno of the call that failed.
common::Result<Listener> listenOn(const addrinfo& candidate, std::string_view address,
                                  common::Env& env) {
  common::Result<common::UniqueFd> created =
      env.socket(candidate.ai_family, candidate.ai_socktype, candidate.ai_protocol);
  if (!created) return std::move(created).error();
  common::UniqueFd socket = std::move(created).value();
  int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (candidate.ai_family == AF_INET6) {
    // An empty host means every interface, IPv4 included.
    int off = 0;
    ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(socket.get(), candidate.ai_addr, candidate.ai_addrlen) != 0) {
    return common::Error::fromErrno(errno, "bind " + std::string(address));
  }
  if (::listen(socket.get(), SOMAXCONN) != 0) {
    return common::Error::fromErrno(errno, "listen " + std::string(address));
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return common::Error::fromErrno(errno, "getsockname");
  }
  return Listener{std::move(socket), formatAddress(local)};
}

}  // namespace

common::Result<Listener> listenTcp(std::string_view address, common::Env& env) {
  common::Result<HostPort> parts = splitHostPort(address);
  if (!parts) return parts.error();
  // The resolver would take a numeric port modulo 65536 (99999 as 34463,
  // 65536 as "any free port") and the session would listen where nobody
  // asked it to.
  if (std::all_of(parts->port.begin(), parts->port.end(),
                  [](char c) { return c >= '0' && c <= '9'; }) &&
      (parts->port.size() > 5 || std::stoul(parts->port) > 65535)) {
    // A port made only of digits is refused when it has more than five of them or exceeds 65535,
    // e.g. 99999. The length test comes first, so std::stoul never sees an overlong number. A port
    // with any other character goes to getaddrinfo as a service name.
    return common::Error("address " + std::string(address) + ": port " + parts->port +
                         " out of range 0 to 65535");
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG;
  // With no host, AI_PASSIVE gives the wildcard address. IPv6 is tried first because listenOn
  // turns IPV6_V6ONLY off, so that one socket also takes IPv4 clients.
  hints.ai_family = parts->host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* found = nullptr;
  int status = ::getaddrinfo(parts->host.empty() ? nullptr : parts->host.c_str(),
                             parts->port.c_str(), &hints, &found);
  // Only the wildcard case retries with IPv4; a named host that fails to resolve is reported at
  // once.
  if (status != 0 && parts->host.empty()) {
    hints.ai_family = AF_INET;  // no IPv6 on this host
    status = ::getaddrinfo(nullptr, parts->port.c_str(), &hints, &found);
  }
  if (status != 0) {
    return common::Error("lookup " + std::string(address) + ": " + ::gai_strerror(status));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  // A name that has both prefers its IPv4 address.
  const addrinfo* chosen = found;
  // Takes the first IPv4 entry. When there is none, the head of the list is used.
  for (const addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
    if (candidate->ai_family == AF_INET) {
      chosen = candidate;
      break;
    }
  }
  return listenOn(*chosen, address, env);
}

}  // namespace http
