// A real Prometheus server scrapes the endpoint. With native histograms on,
// it asks for the delimited protobuf form first (gzip-compressed), so this
// is the test that the bytes we write are the bytes Prometheus reads: every
// series of the rich registry must arrive with its labels, value, help text
// and kind.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/child.h"
#include "common/mutex.h"
#include "http/server.h"
#include "http/test_client.h"
#include "prometheus/endpoint.h"
#include "prometheus/rich_registry_for_tests.h"
#include "tests/support/scratch_directory.h"

namespace prometheus {
namespace {

using namespace std::chrono_literals;

std::uint16_t portOf(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// A loopback port that nothing listened on a moment ago.
std::uint16_t freePort() {
  // Port 0 lets the system choose the port, and the listener's address reports the one it chose.
  auto listener = http::listenTcp("127.0.0.1:0");
  if (!listener.ok()) throw std::runtime_error(listener.error().message());
  return portOf(listener->address);
}

// Keeps letters, digits and the four unreserved marks as they are and writes every other byte as
// %XX with uppercase hex. For example '{' (0x7B) gives c >> 4 = 7 and c & 15 = 11, so "%7B", and
// '"' becomes "%22".
std::string percentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// One series as "name{a=\"x\",b=\"y\"}" with labels in name order and the
// values unescaped, so that both sides compare as plain strings.
std::string seriesKey(const std::string& name, const std::map<std::string, std::string>& labels) {
  std::string key = name + "{";
  // std::map iterates in label-name order, and each pair ends with the unit separator \x1f rather
  // than a comma. For example "rich_x" with {a: "1"} gives "rich_x{a=1\x1f}". The registry's
  // sample and Prometheus's answer are keyed the same way, so they can be matched.
  for (const auto& [label, value] : labels) key += label + "=" + value + "\x1f";
  return key + "}";
}

// The scrape endpoint of `registry` on a free loopback port, recording the
// Content-Type and Content-Encoding of every answer.
class ServedRegistry {
 public:
  // endpoint_ is declared before server_, so it is built first, and the handler lambda can use it
  // through this.
  explicit ServedRegistry(std::shared_ptr<Registry> registry)
      : endpoint_(std::make_shared<MetricsEndpoint>(std::move(registry))),
        server_([this](std::shared_ptr<http::ResponseWriter> writer, const http::Request& request) {
          MetricsResponse answer =
              endpoint_->serve(request.header("Accept"), request.header("Accept-Encoding"));
          http::Response response{answer.status, answer.headers, std::move(answer.body)};
          {
            // The handler runs on the server's side while the test thread reads answered(), so
            // answered_ is only touched under mutex_.
            common::MutexLock lock(mutex_);
            std::string contentType, contentEncoding;
            for (const auto& [name, value] : response.headers) {
              if (name == "Content-Type") contentType = value;
              if (name == "Content-Encoding") contentEncoding = value;
            }
            // Records "<Content-Type> | <Content-Encoding>". A missing header leaves an empty
            // string on its side of the bar.
            answered_.push_back(contentType + " | " + contentEncoding);
          }
          writer->send(std::move(response));
        }) {
    // Binding here, before the thread starts, means address_ is known when the constructor returns
    // and can be written into Prometheus's config.
    auto listener = http::listenTcp("127.0.0.1:0");
    if (!listener.ok()) throw std::runtime_error(listener.error().message());
    address_ = listener->address;
    // The listener moves into the thread's lambda. serve's result is discarded.
    serving_ = std::thread([this, l = std::move(*listener)]() mutable { (void)server_.serve(std::move(l)); });
  }
  // Shutdown comes first so that the serve call on serving_ can return and the join does not wait
  // forever. abandon runs only after the join.
  ~ServedRegistry() {
    (void)server_.shutdown(1s);
    serving_.join();
    server_.abandon();
  }

  const std::string& address() const { return address_; }
  // Returns a copy taken under the lock, so the caller can iterate it while scrapes keep arriving.
  std::vector<std::string> answered() const {
    common::MutexLock lock(mutex_);
    return answered_;
  }

 private:
  std::shared_ptr<MetricsEndpoint> endpoint_;
  http::Server server_;
  std::string address_;
  std::thread serving_;
  mutable common::Mutex mutex_;
  // One entry per answered request, in the order the answers were made.
  std::vector<std::string> answered_ GUARDED_BY(mutex_);
};

// Prometheus with one job, "rich", scraping `target` every 100 ms.
class PrometheusServer {
 public:
  PrometheusServer(const std::string& target, const testsupport::ScratchDirectory& scratch)
      : port_(freePort()), log_(scratch / "prometheus.log") {
    // A 100 ms interval and timeout give many scrapes within the test's 60 s wait. target is the
    // host:port string of the served endpoint.
    std::string config = scratch.write("prometheus.yml",
                                       "scrape_configs:\n"
                                       "  - job_name: rich\n"
                                       "    scrape_interval: 100ms\n"
                                       "    scrape_timeout: 100ms\n"
                                       "    static_configs:\n"
                                       "      - targets: ['" + target + "']\n");
    // Prometheus's stdout and stderr both go to this one file. The parent closes its own
    // descriptor right after start, whether start succeeded or not.
    int logFd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logFd < 0) throw std::runtime_error("cannot open " + log_);
    common::Command command;
    command.program = "prometheus";
    command.args = {"--config.file=" + config,
                    "--storage.tsdb.path=" + (scratch / "data"),
                    "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                    "--enable-feature=native-histograms"};
    command.in = common::Stdio::nullDevice();
    command.out = common::Stdio::descriptor(logFd);
    command.err = common::Stdio::descriptor(logFd);
    auto child = common::start(std::move(command));
    ::close(logFd);
    if (!child.ok()) throw std::runtime_error("cannot start prometheus: " + child.error().message());
    child_ = std::move(*child);
  }
  // SIGKILL cannot be caught, and the wait reaps the child so no zombie is left behind.
  ~PrometheusServer() {
    (void)child_->signal(SIGKILL);
    (void)child_->wait();
  }

  // The "data" of an API answer, or null while Prometheus is not answering.
  nlohmann::json api(const std::string& pathAndQuery) const {
    // Every failure yields null so the caller can simply poll: a refused connection while
    // Prometheus starts, a non-200 status, unparsable JSON, or a status other than "success".
    try {
      http_test::Connection connection(port_);
      auto response = connection.request("GET", pathAndQuery);
      if (response.status != 200) return nullptr;
      auto body = nlohmann::json::parse(response.body);
      return body.value("status", "") == "success" ? body["data"] : nlohmann::json();
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  // Reads the whole log so that failed assertions can show why Prometheus saw nothing.
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::uint16_t port_;
  std::string log_;
  std::unique_ptr<common::Child> child_;
};

TEST(PrometheusScrape, DelimitedProtobufAnswerReachesPrometheusIntact) {
  auto registry = testing::makeRichRegistry();
  // The expected values come from the registry's own gather, so the test compares Prometheus
  // against exactly what the endpoint had to encode.
  auto gathered = registry->gather();
  ASSERT_TRUE(gathered.ok()) << gathered.error().message();
  std::map<std::string, double> expected;
  std::map<std::string, std::pair<std::string, std::string>> expectedMetadata;  // kind, help
  for (const MetricFamily& family : *gathered) {
    // Any kind other than counter is expected as "gauge", the same mapping typeName uses in the
    // registry.
    expectedMetadata[family.name] = {family.type == MetricType::counter ? "counter" : "gauge",
                                     family.help};
    for (const Sample& sample : family.samples) {
      std::map<std::string, std::string> labels;
      // In Prometheus's model an empty label value is no label.
      for (const LabelPair& label : sample.labels) {
        if (!label.value.empty()) labels[label.name] = label.value;
      }
      expected[seriesKey(family.name, labels)] = sample.value;
    }
  }

  ServedRegistry served(registry);
  testsupport::ScratchDirectory scratch("prometheus-scrape");
  // The endpoint is already listening when Prometheus starts, so the first scrape can succeed.
  PrometheusServer prometheus(served.address(), scratch);

  // Prometheus applies its targets some seconds after it starts; wait for
  // every expected series to be queryable.
  const std::string query =
      "/api/v1/query?query=" + percentEncoded("{job=\"rich\",__name__=~\"rich_.*\"}");
  std::map<std::string, std::string> seen;  // series key -> value as Prometheus writes it
  // Prometheus is polled every 200 ms for at most 60 s.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    nlohmann::json data = prometheus.api(query);
    // Each round rebuilds seen from scratch, so a partial earlier answer does not linger.
    seen.clear();
    if (data.is_object()) {
      for (const auto& series : data["result"]) {
        std::map<std::string, std::string> labels;
        std::string name;
        // Prometheus adds job and instance to every scraped series, so they are dropped to match
        // the registry's label sets.
        for (const auto& [label, value] : series["metric"].items()) {
          if (label == "__name__") {
            name = value.get<std::string>();
          } else if (label != "job" && label != "instance") {
            labels[label] = value.get<std::string>();
          }
        }
        // In an instant vector, "value" is [timestamp, text]. Index 1 is the sample as text, for
        // example "NaN", "+Inf" or "-0".
        seen[seriesKey(name, labels)] = series["value"][1].get<std::string>();
      }
    }
    // Stops as soon as the count is reached. The exact count is asserted next, so extra series
    // also fail the test.
    if (seen.size() >= expected.size()) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(seen.size(), expected.size()) << "Prometheus's log:\n" << prometheus.log();

  for (const auto& [key, value] : expected) {
    auto found = seen.find(key);
    ASSERT_NE(found, seen.end()) << key;
    // strtod parses "NaN", "+Inf" and "-Inf" as well as plain numbers.
    double got = std::strtod(found->second.c_str(), nullptr);
    // NaN never equals itself, so it is checked with isnan instead of EXPECT_EQ.
    if (std::isnan(value)) {
      EXPECT_TRUE(std::isnan(got)) << key << " came as " << found->second;
    } else {
      EXPECT_EQ(got, value) << key << " came as " << found->second;
      // EXPECT_EQ treats 0.0 and -0.0 as equal, so signbit checks that the sign of a zero survived
      // the trip.
      EXPECT_EQ(std::signbit(got), std::signbit(value)) << key << " came as " << found->second;
    }
  }

  nlohmann::json metadata = prometheus.api("/api/v1/targets/metadata?match_target=" +
                                           percentEncoded("{job=\"rich\"}"));
  ASSERT_TRUE(metadata.is_array()) << "Prometheus's log:\n" << prometheus.log();
  std::map<std::string, std::pair<std::string, std::string>> seenMetadata;
  // Entries for names the registry does not have are ignored. If a name appears more than once,
  // its last entry wins.
  for (const auto& entry : metadata) {
    std::string name = entry.value("metric", "");
    if (expectedMetadata.count(name) != 0) {
      seenMetadata[name] = {entry.value("type", ""), entry.value("help", "")};
    }
  }
  EXPECT_EQ(seenMetadata, expectedMetadata);

  // Every scrape was answered in the negotiated protobuf form, compressed.
  std::vector<std::string> answered = served.answered();
  // A non-empty list proves at least one scrape reached this endpoint, so the loop below checks
  // something.
  ASSERT_FALSE(answered.empty());
  for (const std::string& answer : answered) {
    EXPECT_EQ(answer,
              "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
              "encoding=delimited; escaping=values | gzip");
  }
}

}  // namespace
}  // namespace prometheus
