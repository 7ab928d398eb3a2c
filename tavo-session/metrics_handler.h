#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavo-session/prometheus_registry.h"

namespace tavo {

// A complete answer to one scrape, ready for the HTTP layer to send.
struct MetricsResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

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

}  // namespace tavo
