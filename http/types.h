#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace http {

// ASCII letters compared without regard to case, as field names and
// tokens are.
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A request's header fields in one block of text, "name:value\n" each, in
// the order they came: a field costs its own bytes and two more, however
// many there are (a pair of strings per field would cost a hundred bytes
// for each empty one). Names keep the client's spelling and hold no ':';
// values hold no line break.
class HeaderFields {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Field;

    Iterator() = default;
    explicit Iterator(std::string_view rest) : rest_(rest) {}
    Field operator*() const {
      std::string_view line = rest_.substr(0, rest_.find('\n'));
      std::size_t colon = line.find(':');
      return {line.substr(0, colon), line.substr(colon + 1)};
    }
    Iterator& operator++() {
      rest_.remove_prefix(rest_.find('\n') + 1);
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return rest_.size() == other.rest_.size(); }

   private:
    std::string_view rest_;
  };

  HeaderFields() = default;
  HeaderFields(std::initializer_list<Field> fields) {
    for (const auto& [name, value] : fields) add(name, value);
  }

  // `name` must be a token and `value` free of line breaks.
  void add(std::string_view name, std::string_view value) {
    block_.append(name).append(1, ':').append(value).append(1, '\n');
  }

  Iterator begin() const { return Iterator(block_); }
  Iterator end() const { return Iterator(std::string_view(block_).substr(block_.size())); }
  bool empty() const noexcept { return block_.empty(); }
  std::size_t size() const { return static_cast<std::size_t>(std::distance(begin(), end())); }

  // The value of the first field named `name`, or empty.
  std::string_view find(std::string_view name) const {
    for (auto [key, value] : *this) {
      if (equalsIgnoringCase(key, name)) return value;
    }
    return {};
  }

  // The block itself, for the parser that fills it and for what counts it.
  std::string& block() noexcept { return block_; }
  const std::string& block() const noexcept { return block_; }

 private:
  std::string block_;
};

// One parsed request as the HTTP layer hands it to a handler. Header names
// keep the client's spelling; `header` compares them without regard to case.
struct Request {
  std::string method;  // as sent, extension methods included
  std::string target;  // the request-target as sent
  HeaderFields headers;

  // The value of the first header named `name`, or empty.
  std::string_view header(std::string_view name) const { return headers.find(name); }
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
