#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "prometheus/exposition.h"
#include "prometheus/registry.h"

namespace prometheus {

// A complete answer to one scrape, ready for the HTTP layer to send.
struct MetricsResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The answer form chosen from an Accept header: the format and the exact
// Content-Type that announces it. A malformed header, or one that asks for
// nothing offered, gives the text format.
struct NegotiatedFormat {
  ExpositionFormat format = ExpositionFormat::text;
  std::string contentType;
};
NegotiatedFormat negotiateFormat(std::string_view accept);

enum class ContentEncoding { identity, gzip, zstd };
// The compression chosen from an Accept-Encoding header: the highest weight
// among identity, gzip and zstd, the earlier of these on a tie. An absent or
// malformed header, or one that rules every offer out, gives identity.
ContentEncoding negotiateEncoding(std::string_view acceptEncoding);
// gzip at zlib's default level, zstd at level 1 (its fastest regular level).
common::Result<std::string> compressBody(std::string_view body, ContentEncoding encoding);

// The scrape endpoint of one registry. Creating it registers its own two
// metrics in that registry: the scrape counter
// promhttp_metric_handler_requests_total{code} (series "200", "500" and "503"
// exist at 0 from the start) and the in-flight gauge
// promhttp_metric_handler_requests_in_flight. They stay registered for the
// endpoint's life. Safe for concurrent scrapes.
class MetricsEndpoint {
 public:
  explicit MetricsEndpoint(std::shared_ptr<Registry> registry);

  // Answers one scrape. `accept` and `acceptEncoding` are the request's
  // header values, empty when absent. Nothing else of the request matters.
  MetricsResponse serve(std::string_view accept, std::string_view acceptEncoding);

 private:
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<CounterVec> requests_;
  std::shared_ptr<Gauge> inFlight_;
};

inline MetricsResponse serveMetrics(MetricsEndpoint& endpoint, std::string_view accept,
                                    std::string_view acceptEncoding) {
  return endpoint.serve(accept, acceptEncoding);
}

}  // namespace prometheus
