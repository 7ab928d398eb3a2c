#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace tavo_session {

// One key:value annotation of the job, given with -b.
struct Breadcrumb {
  std::string raw;        // the option value exactly as given
  std::string key;        // before the first colon; may be empty
  std::string value;      // after the first colon; may hold more colons
  std::string prettyKey;  // display name of key

  const std::string& string() const noexcept { return raw; }
};

// Splits `raw` at its first colon; fails when there is none.
common::Result<Breadcrumb> newBreadcrumb(const std::string& raw);

// The -b values in command-line order.
class BreadcrumbFlags {
 public:
  // Parses one -b value and appends it; the error of newBreadcrumb unchanged.
  common::Status set(const std::string& raw);
  // The raw texts joined with ", ".
  std::string string() const;

  const std::vector<Breadcrumb>& items() const noexcept { return items_; }
  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }
  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }

 private:
  std::vector<Breadcrumb> items_;
};

}  // namespace tavo_session
