/*
 * Turns -b key:value texts into Breadcrumb records and keeps them in command-line order.
 * newBreadcrumb splits at the first colon and gives known keys a display name;
 * BreadcrumbFlags::set appends only values that parse, and string() rejoins their raw texts.
 */
#include "tavo-session/breadcrumb.h"

#include <array>
#include <string_view>
#include <utility>

namespace tavo_session {
namespace {

// Matched exactly and case-sensitively; any other key, the empty one included, is its own
// prettyKey.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kPrettyKeys{{
    {"job-key", "Job Key"},
    {"bundle-id", "Bundle ID"},
    {"content-id", "Content ID"},
    {"variant-id", "Variant ID"},
    {"content-guid", "Content GUID"},
}};

}  // namespace

common::Result<Breadcrumb> newBreadcrumb(const std::string& raw) {
  const auto colon = raw.find(':');
  if (colon == std::string::npos) {
    return common::Error("Breadcrumb must be provided as key:value: " + raw);
  }
  Breadcrumb crumb;
  crumb.raw = raw;
  crumb.key = raw.substr(0, colon);
  // For example, "job-key:a:b" gives key "job-key" and value "a:b".
  crumb.value = raw.substr(colon + 1);
  crumb.prettyKey = crumb.key;
  for (const auto& [key, pretty] : kPrettyKeys) {
    if (crumb.key == key) crumb.prettyKey = pretty;
  }
  return crumb;
}

common::Status BreadcrumbFlags::set(const std::string& raw) {
  auto crumb = newBreadcrumb(raw);
  // A failed value leaves items_ as it was.
  if (!crumb) return std::move(crumb).error();
  items_.push_back(std::move(crumb).value());
  return {};
}

std::string BreadcrumbFlags::string() const {
  std::string joined;
  for (const auto& crumb : items_) {
    // Compares addresses, not text, so equal raw values are still separated.
    if (&crumb != &items_.front()) joined += ", ";
    joined += crumb.raw;
  }
  return joined;
}

}  // namespace tavo_session
