// One scrape of a registry shaped like a running session's: the session's
// metrics with three breadcrumb labels, the process metrics of this very
// process (read from /proc on every scrape, as for the child) and the
// endpoint's own two metrics. Compare the rows with each other; absolute
// times depend on the machine.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "common/writer.h"
#include "prometheus/endpoint.h"
#include "tavo-session/process_collector.h"
#include "tavo-session/session_metrics.h"

namespace {

using namespace tavo_session;

struct Fixture {
  Fixture() : logger(discard, false), metrics(registry), endpoint(registry) {
    Configuration config;
    for (const char* crumb : {"job-key:0a1b2c3d", "bundle-id:42", "content-guid:8c2f6a3e-4b1d"}) {
      (void)config.breadcrumbs.set(crumb);
    }
    metrics.registerSessionMetrics(logger, config);
    pid_t self = ::getpid();
    metrics.registerChildMetrics(logger, [self] { return self; });
  }
  common::DiscardWriter discard;
  SessionLogger logger;
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  SessionMetrics metrics;
  prometheus::MetricsEndpoint endpoint;
};

const char* const kDelimited =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

void scrape(benchmark::State& state, const char* accept, const char* acceptEncoding) {
  Fixture fixture;
  std::size_t bytes = 0;
  for (auto _ : state) {
    prometheus::MetricsResponse response =
        prometheus::serveMetrics(fixture.endpoint, accept, acceptEncoding);
    bytes = response.body.size();
    benchmark::DoNotOptimize(response);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void gatherOnly(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) benchmark::DoNotOptimize(fixture.registry->gather());
}

// The /proc reads alone: what every scrape pays for the child's metrics.
void processMetricsOnly(benchmark::State& state) {
  pid_t self = ::getpid();
  ProcessMetricsCollector collector([self] { return self; }, "child");
  std::vector<prometheus::CollectedValue> values;
  for (auto _ : state) {
    values.clear();
    benchmark::DoNotOptimize(collector.collect(values));
  }
}

// Compression alone, of a session-sized text answer.
void compressOnly(benchmark::State& state, prometheus::ContentEncoding encoding) {
  Fixture fixture;
  std::string body = prometheus::serveMetrics(fixture.endpoint, "", "").body;
  for (auto _ : state) benchmark::DoNotOptimize(prometheus::compressBody(body, encoding));
}

BENCHMARK(processMetricsOnly);
BENCHMARK_CAPTURE(compressOnly, gzip, prometheus::ContentEncoding::gzip);
BENCHMARK_CAPTURE(compressOnly, zstd, prometheus::ContentEncoding::zstd);
BENCHMARK(gatherOnly);
BENCHMARK_CAPTURE(scrape, text_identity, "", "");
BENCHMARK_CAPTURE(scrape, text_gzip, "", "gzip");
BENCHMARK_CAPTURE(scrape, text_zstd, "", "zstd");
BENCHMARK_CAPTURE(scrape, delimited_identity, kDelimited, "");
BENCHMARK_CAPTURE(scrape, delimited_gzip, kDelimited, "gzip");

}  // namespace

BENCHMARK_MAIN();
