// Any Accept or Accept-Encoding header gives one of the offered answers, and
// any help text or label value stays on its one line of the text format.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tavo-session/exposition.h"
#include "tavo-session/metrics_handler.h"

namespace {

bool knownContentType(const std::string& type) {
  static const std::string_view forms[] = {
      "text/plain; version=0.0.4; charset=utf-8; escaping=",
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; escaping=",
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text; escaping=",
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text; escaping=",
  };
  for (std::string_view form : forms) {
    if (!type.starts_with(form)) continue;
    std::string_view escaping = std::string_view(type).substr(form.size());
    return escaping == "values" || escaping == "allow-utf-8" || escaping == "dots" || escaping == "underscores";
  }
  return false;
}

// An escaped value has no raw line feed, and every double quote is escaped.
bool staysOnItsLine(const std::string& escaped, bool quotesEscaped) {
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\n') return false;
    if (escaped[i] == '\\') {
      ++i;
      if (i == escaped.size()) return false;
      continue;
    }
    if (quotesEscaped && escaped[i] == '"') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!knownContentType(tavo_session::negotiateFormat(input).contentType)) std::abort();
  auto encoding = tavo_session::negotiateEncoding(input);
  if (encoding != tavo_session::ContentEncoding::identity && encoding != tavo_session::ContentEncoding::gzip &&
      encoding != tavo_session::ContentEncoding::zstd) {
    std::abort();
  }
  if (!staysOnItsLine(tavo_session::escapeLabelValue(input), true)) std::abort();
  if (!staysOnItsLine(tavo_session::escapeHelp(input), false)) std::abort();
  return 0;
}
