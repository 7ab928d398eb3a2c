#pragma once

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace http {

// One parsed request as the HTTP layer hands it to a handler. Header names
// keep the client's spelling; `header` compares them without regard to case.
struct Request {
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

struct Response {
  unsigned status = 200;
  // Sent as given, after the layer's own Date and Content-Length.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Sends the one answer to a request. The layer adds Date, Content-Length and
// the connection handling, and leaves the body out for HEAD. A handler may
// answer before it returns or keep the writer and answer later, from any
// thread; a writer dropped unanswered sends an empty 200. `written`, when
// given, runs on a server thread once the client got the answer or the write
// failed; a second answer fails at once.
class ResponseWriter {
 public:
  using WrittenCallback = std::function<void(common::Status)>;
  virtual ~ResponseWriter() = default;
  virtual void send(Response response, WrittenCallback written) = 0;
  void send(Response response) { send(std::move(response), WrittenCallback()); }
};

// Handlers run on the server's few threads, several at once, so they must not
// block: one that waits for something answers later through its writer.
using Handler = std::function<void(std::shared_ptr<ResponseWriter>, const Request&)>;

}  // namespace http
