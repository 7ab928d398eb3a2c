/*
 * Routes each request by its exact path. The request-target is split into a still-encoded path and
 * a query, the path is percent-decoded and then put in clean form. A decoded path that cleaning
 * changes gets a 301 to the re-encoded clean path, with the original query appended. A clean path
 * with no route gets 404, and a target that does not split or decode gets 400. Every answer the
 * router makes itself is plain text built by plainText; a matched route's handler gets the writer
 * and must answer.
 */
#include "http/router.h"

#include <optional>
#include <vector>

#include "common/lexical_path.h"

namespace http {
namespace {

// Fails on a '%' that is not followed by two hex digits. Example: "/p%69ng" decodes 0x69 to 'i'
// and gives "/ping". An encoded "%2e%2e" becomes ".." here, so cleaning resolves it like a written
// one.
std::optional<std::string> percentDecode(std::string_view text) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    // Two more characters are needed after the '%'. For "/bad%2" the '%' is at index 4 and the
    // size is 6; 4 + 2 >= 6, so the target is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded.push_back(static_cast<char>(high * 16 + low));
    // Together with the loop's ++i, this steps past both hex digits.
    i += 2;
  }
  return decoded;
}

// Escapes what may not stand in a path as written in a Location header;
// control bytes, blanks and non-ASCII bytes always come out escaped.
std::string percentEncodePath(std::string_view path) {
  // '%', '?' and '#' are not in this set. So a decoded '%' comes out as "%25", and a decoded '?'
  // cannot start a query in the Location. For example, a space (0x20) becomes "%20".
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      // The byte is unsigned, so the high half indexes 0..15 with no sign extension.
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0xF]);
    }
  }
  return encoded;
}

Response plainText(unsigned status, std::string body) {
  Response response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                      {"X-Content-Type-Options", "nosniff"}};
  response.body = std::move(body);
  return response;
}

// Both views point into the request's target, so a Target is valid only while that string lives.
struct Target {
  std::string_view path;  // still percent-encoded
  std::string_view query;
  bool hasQuery = false;
};

// Splits origin-form ("/p?q") and absolute-form ("http://host/p?q") targets.
std::optional<Target> splitTarget(std::string_view target) {
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    std::size_t scheme = target.find("://");
    // "://" at position 0 means there is no scheme, and anything else without "://", such as
    // "nonsense", is refused.
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    std::string_view rest = target.substr(scheme + 3);
    std::size_t pathStart = rest.find_first_of("/?");
    if (pathStart == std::string_view::npos) return Target{"/", {}, false};
    target = rest.substr(pathStart);
    if (target.front() == '?') {
      return Target{"/", target.substr(1), true};
    }
  }
  Target parts;
  std::size_t question = target.find('?');
  parts.path = target.substr(0, question);
  if (question != std::string_view::npos) {
    parts.query = target.substr(question + 1);
    parts.hasQuery = true;
  }
  return parts;
}

}  // namespace

// A relative path is rooted first, so "ping" cleans to "/ping".
std::string cleanPath(std::string_view path) {
  // Every request path is rooted; a trailing slash names a different resource.
  std::string clean = common::lexical_path::clean(
      !path.empty() && path.front() == '/' ? std::string(path) : "/" + std::string(path));
  // The check against "/" keeps a path that cleans to the root, such as "/a/../", from becoming
  // "//".
  if (clean != "/" && !path.empty() && path.back() == '/') clean.push_back('/');
  return clean;
}

// A second call for the same path replaces the handler. serve looks up only clean paths, so a
// route is reached only under its clean form.
void Router::handle(std::string path, Handler handler) {
  routes_.insert_or_assign(std::move(path), std::move(handler));
}

void Router::serve(std::shared_ptr<ResponseWriter> writer, const Request& request) const {
  // This is checked before splitting, which would refuse a target that starts with neither '/' nor
  // a scheme.
  if (request.target == "*") {
    // "OPTIONS *" asks about the server as a whole; there is nothing to say.
    writer->send(request.method == "OPTIONS" ? Response{200, {}, {}}
                                             : plainText(400, "400 Bad Request\n"));
    return;
  }
  std::optional<Target> target = splitTarget(request.target);
  if (!target) {
    // CONNECT targets are refused by splitTarget too, but they are answered 404 rather than 400.
    writer->send(plainText(request.method == "CONNECT" ? 404 : 400,
                           request.method == "CONNECT" ? "404 Not Found\n" : "400 Bad Request\n"));
    return;
  }
  std::optional<std::string> path = percentDecode(target->path);
  if (!path) {
    writer->send(plainText(400, "400 Bad Request\n"));
    return;
  }
  std::string clean = cleanPath(*path);
  // The comparison is against the decoded path, so "/p%69ng" is served as "/ping" without a
  // redirect. "//a%20b" decodes to "//a b" and cleans to "/a b", which redirects to "/a%20b".
  if (clean != *path) {
    std::string location = percentEncodePath(clean);
    if (target->hasQuery) {
      location.push_back('?');
      // The query is copied as received, neither decoded nor re-encoded.
      location.append(target->query);
    }
    Response redirect = plainText(301, "301 Moved Permanently\n");
    redirect.headers.emplace_back("Location", std::move(location));
    writer->send(std::move(redirect));
    return;
  }
  auto route = routes_.find(clean);
  if (route == routes_.end()) {
    writer->send(plainText(404, "404 Not Found\n"));
    return;
  }
  // The writer is handed over; answering is now the handler's job.
  route->second(std::move(writer), request);
}

}  // namespace http
