#pragma once

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tavo_session {

// One parsed request as the HTTP layer hands it to a handler. Header names
// keep the client's spelling; `header` compares them without regard to case.
struct HttpRequest {
  std::string method;  // as sent, extension methods included
  std::string target;  // the request-target as sent
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header named `name`, or empty.
  std::string_view header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return value;
      }
    }
    return {};
  }
};

struct HttpResponse {
  unsigned status = 200;
  // Sent as given, after the layer's own Date and Content-Length.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Sends the one answer to a request. The layer adds Date, Content-Length and
// the connection handling, and leaves the body out for HEAD. A second call
// fails. The result tells the handler whether the client got the answer.
class HttpResponseWriter {
 public:
  virtual ~HttpResponseWriter() = default;
  virtual common::Status send(HttpResponse response) = 0;
};

// Handlers run on the client's own thread, several at once.
using HttpHandler = std::function<void(HttpResponseWriter&, const HttpRequest&)>;

}  // namespace tavo_session
