#pragma once

#include <map>
#include <string>
#include <string_view>

#include "http/types.h"

namespace http {

// The clean form of a request path: a leading slash, repeated slashes
// collapsed, "." segments dropped, ".." segments resolved (never above the
// root), and a trailing slash kept when the path had one. "" becomes "/".
std::string cleanPath(std::string_view path);

// Routes requests by exact path, for every method. A path that is not in
// clean form is redirected (301) to its clean form with the query kept;
// unknown paths get 404; a request-target that carries no usable path gets
// 400. Paths are matched after percent-decoding. Safe to share between
// threads once the routes are added.
class Router {
 public:
  void handle(std::string path, Handler handler);
  void serve(std::shared_ptr<ResponseWriter> writer, const Request& request) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

}  // namespace http
