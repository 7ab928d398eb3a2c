/*
 * Checks the scrape endpoint from header parsing to the bytes it sends: tables of Accept and
 * Accept-Encoding headers with the form or compression each must pick, round trips of compressBody
 * through zlib and zstd decoders, and whole scrapes through serveMetrics. The scrape tests rely on
 * the endpoint's own counter and in-flight gauge. A scrape's body already shows that scrape in
 * flight but does not yet count it, so the counts seen in a body trail the finished scrapes by
 * one. gunzip, unzstd and header are helpers shared by the scrape tests.
 */
#include "prometheus/endpoint.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <thread>

namespace prometheus {
namespace {

// Content-Type of the text format with the default escaping scheme; a request naming another known
// scheme gets that name in place of "values".
const std::string kText = "text/plain; version=0.0.4; charset=utf-8; escaping=values";
// The protobuf Content-Type up to the encoding name; each case appends the encoding and the
// escaping parameter it expects.
const std::string kProto =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";

TEST(NegotiateFormat, PicksTheBestWeightedOfferedForm) {
  // Each pair is an Accept header and the exact Content-Type it must give. The capitalised case
  // shows that the type and parameter names match without regard to case. An unknown proto message
  // or an encoding such as json makes the offer count as not offered, so the default applies.
  const std::pair<const char*, std::string> cases[] = {
      {"", kText},
      {"*/*", kText},
      {"text/plain", kText},
      {"text/plain;version=0.0.4", kText},
      {"text/plain; version=1.0.0", kText},  // not offered: falls through to the default
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
       kProto + "delimited; escaping=values"},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
       kProto + "text; escaping=values"},
      {"Application/Vnd.Google.Protobuf; Proto=io.prometheus.client.MetricFamily; "
       "Encoding=compact-text",
       kProto + "compact-text; escaping=values"},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", kText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=json",
       kText},
      // What a Prometheus server sends: protobuf preferred.
      {"application/"
       "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,"
       "text/plain;version=0.0.4;q=0.3,*/*;q=0.1",
       kProto + "delimited; escaping=values"},
      // Weights reorder the list; equal weights keep it.
      {"text/plain;q=0.5, "
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
       kProto + "text; escaping=values"},
      {"text/plain, "
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
       kText},
      // A weight of 0 rules the form out.
      {"application/"
       "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0",
       kText},
      // A quoted parameter value.
      {"application/"
       "vnd.google.protobuf;proto=\"io.prometheus.client.MetricFamily\";encoding=\"delimited\"",
       kProto + "delimited; escaping=values"},
      // Escaping schemes: the four known names are echoed, others ignored.
      {"text/plain;version=0.0.4;escaping=underscores",
       "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      {"text/plain;escaping=allow-utf-8",
       "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8"},
      {"application/"
       "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;escaping="
       "dots",
       kProto + "delimited; escaping=dots"},
      {"text/plain;escaping=rot13", kText},
      // Malformed headers give the text format.
      {"application/"
       "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=high",
       kText},
      {"application/"
       "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=1.5",
       kText},
      {"application/"
       "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited, garbage",
       kText},
      {"application/"
       "vnd.google.protobuf;proto=\"io.prometheus.client.MetricFamily;encoding=delimited",
       kText},
      {"application/vnd.google.protobuf;proto;encoding=delimited", kText},
      {"application/"
       "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited{}",
       kText},
  };
  // The header goes into the failure message, so a broken case names itself and the remaining
  // cases still run.
  for (const auto& [accept, contentType] : cases) {
    EXPECT_EQ(negotiateFormat(accept).contentType, contentType) << "Accept: " << accept;
  }
  // The table compares Content-Types only; this checks that the compact-text answer also carries
  // the format value the encoder is given.
  EXPECT_EQ(
      negotiateFormat("application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                      "encoding=compact-text")
          .format,
      ExpositionFormat::protoCompactText);
}

TEST(NegotiateEncoding, HighestWeightThenOfferOrder) {
  // Ties go to the earlier of identity, gzip and zstd, whatever order the header uses: "zstd,
  // gzip" gives gzip because both weigh 1. A wildcard lends its weight to the encodings not named,
  // so "*" gives identity by the tie rule. "identity;q=0, *;q=0.3" leaves gzip and zstd at 0.3,
  // and gzip wins. Ruling out all three, a bad weight, an empty parameter or names separated by a
  // blank all give identity, and empty list items are skipped.
  const std::pair<const char*, ContentEncoding> cases[] = {
      {"", ContentEncoding::identity},
      {"gzip", ContentEncoding::gzip},
      {"zstd", ContentEncoding::zstd},
      {"GZip", ContentEncoding::gzip},
      {"gzip, deflate, br, zstd", ContentEncoding::gzip},
      {"zstd, gzip", ContentEncoding::gzip},
      {"gzip;q=0.5, zstd", ContentEncoding::zstd},
      {"gzip;q=0.5, identity", ContentEncoding::identity},
      {"br", ContentEncoding::identity},
      {"*", ContentEncoding::identity},
      {"identity;q=0, *;q=0.3", ContentEncoding::gzip},
      {"*;q=0.2, zstd;q=0.9", ContentEncoding::zstd},
      {"gzip;q=0, zstd;q=0, identity;q=0", ContentEncoding::identity},
      {"gzip;q=bad", ContentEncoding::identity},
      {"gzip;;", ContentEncoding::identity},
      {"gzip zstd", ContentEncoding::identity},
      {" , gzip ,", ContentEncoding::gzip},
  };
  for (const auto& [header, expected] : cases) {
    EXPECT_EQ(negotiateEncoding(header), expected) << "Accept-Encoding: " << header;
  }
}

// Inflates one gzip stream in a single call; windowBits of 15 + 16 makes zlib expect a gzip header
// and trailer rather than a zlib wrapper. The output buffer is fixed at 8 MiB (8 << 20), so a
// longer body would not reach Z_STREAM_END and the expectation would fail.
std::string gunzip(const std::string& data) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string out(8 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  // total_out is the decoded length; the unused rest of the preallocated buffer is cut off.
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

// ZSTD_decompress needs the whole frame and room for all of its output, again at most 8 MiB here.
// On error the result is emptied, so the comparison fails instead of treating an error code as a
// size.
std::string unzstd(const std::string& data) {
  std::string out(8 << 20, '\0');
  std::size_t size = ZSTD_decompress(out.data(), out.size(), data.data(), data.size());
  EXPECT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
  out.resize(ZSTD_isError(size) ? 0 : size);
  return out;
}

TEST(CompressBody, RoundTripsBodiesOfAnySizeWithReusedCompressors) {
  // Lines are appended until the body passes 512 KiB (512 << 10), so one body is far larger than
  // the others; the arithmetic only makes the lines differ.
  std::string large;
  for (int i = 0; large.size() < (512 << 10); ++i)
    large += "series_" + std::to_string(i * 7919 % 104729) + " 1\n";
  // The bodies go from empty and one byte up to the large one and back to a short one, so a short
  // body follows a large one through the same compressor.
  const std::string bodies[] = {"", "x", "# HELP a b\n# TYPE a gauge\na 1\n", large, "short again"};
  // Twice over, so later bodies go through compressors that were used before.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& body : bodies) {
      auto gz = compressBody(body, ContentEncoding::gzip);
      ASSERT_TRUE(gz.ok());
      EXPECT_EQ(gunzip(*gz), body);
      auto zs = compressBody(body, ContentEncoding::zstd);
      ASSERT_TRUE(zs.ok());
      EXPECT_EQ(unzstd(*zs), body);
      // identity must hand back the body unchanged.
      EXPECT_EQ(compressBody(body, ContentEncoding::identity).value(), body);
    }
  }
}

// Returns the first header whose name matches exactly, case included. A missing header returns the
// marker "(absent)", which shows plainly in a failed comparison.
std::string header(const MetricsResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "(absent)";
}

TEST(MetricsEndpoint, CountsItsOwnScrapesAndSeesItselfInFlight) {
  auto registry = std::make_shared<Registry>();
  MetricsEndpoint endpoint(registry);
  // The first body already has the gauge at 1, because the scrape raises it before its values are
  // gathered. Every code series is still 0, because the scrape is counted only after its body is
  // built.
  MetricsResponse first = serveMetrics(endpoint, "", "");
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(header(first, "Content-Type"), kText);
  EXPECT_EQ(header(first, "Content-Encoding"), "(absent)");
  EXPECT_EQ(
      first.body,
      "# HELP promhttp_metric_handler_requests_in_flight Current number of scrapes being served.\n"
      "# TYPE promhttp_metric_handler_requests_in_flight gauge\n"
      "promhttp_metric_handler_requests_in_flight 1\n"
      "# HELP promhttp_metric_handler_requests_total Total number of scrapes by HTTP status code.\n"
      "# TYPE promhttp_metric_handler_requests_total counter\n"
      "promhttp_metric_handler_requests_total{code=\"200\"} 0\n"
      "promhttp_metric_handler_requests_total{code=\"500\"} 0\n"
      "promhttp_metric_handler_requests_total{code=\"503\"} 0\n");
  // The second scrape sees the first as one 200 and, since the first has finished, only itself in
  // flight.
  MetricsResponse second = serveMetrics(endpoint, "", "");
  EXPECT_NE(second.body.find("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"),
            std::string::npos);
  EXPECT_NE(second.body.find("promhttp_metric_handler_requests_in_flight 1\n"), std::string::npos);
}

TEST(MetricsEndpoint, CompressedBodiesDecompressToTheTextAnswer) {
  auto registry = std::make_shared<Registry>();
  // An extra gauge x_g, registered before the endpoint, whose lines stay the same from scrape to
  // scrape.
  auto gauge = std::make_shared<Gauge>(MetricOptions{
      .nameSpace = "x", .subsystem = "", .name = "g", .help = "h", .constLabels = {}});
  ASSERT_TRUE(registry->registerCollector(gauge).ok());
  MetricsEndpoint endpoint(registry);
  // Uncompressed baseline that the decompressed answers are compared with.
  std::string plain = serveMetrics(endpoint, "", "identity").body;
  // Each scrape counts the one before, so compare what stays the same.
  auto stable = [](const std::string& body) { return body.substr(body.find("# HELP x_g")); };

  // stable keeps the body from x_g's help line on. x_g follows the promhttp families in the body,
  // so that suffix leaves out the counter values that grow with each scrape.
  MetricsResponse gz = serveMetrics(endpoint, "", "gzip");
  EXPECT_EQ(header(gz, "Content-Encoding"), "gzip");
  EXPECT_EQ(stable(gunzip(gz.body)), stable(plain));

  // zstd wins on weight, 1 against 0.9, although gzip would win a tie.
  MetricsResponse zs = serveMetrics(endpoint, "", "zstd;q=1, gzip;q=0.9");
  EXPECT_EQ(header(zs, "Content-Encoding"), "zstd");
  EXPECT_EQ(stable(unzstd(zs.body)), stable(plain));
  // The identity and gzip scrapes have finished by now, so the zstd body shows two 200s; it does
  // not count itself.
  std::string decoded = unzstd(zs.body);
  EXPECT_NE(decoded.find("promhttp_metric_handler_requests_total{code=\"200\"} 2\n"),
            std::string::npos);
}

// Reports the same series twice, which no scrape may carry.
class BrokenCollector final : public Collector {
 public:
  std::vector<const Descriptor*> describe() const override { return {&descriptor_}; }
  common::Status collect(std::vector<CollectedValue>& out) const override {
    // Both values name the same label-less descriptor, so they are one series reported twice.
    // collect still returns success, which leaves the rejection to the registry's gather.
    out.push_back({&descriptor_, {}, 1});
    out.push_back({&descriptor_, {}, 2});
    return {};
  }

 private:
  Descriptor descriptor_{.fullName = "twice",
                         .help = "h",
                         .type = MetricType::gauge,
                         .constLabels = {},
                         .variableLabels = {}};
};

TEST(MetricsEndpoint, GatherFailureAnswers500UncompressedAndIsCounted) {
  auto registry = std::make_shared<Registry>();
  MetricsEndpoint endpoint(registry);
  auto broken = std::make_shared<BrokenCollector>();
  ASSERT_TRUE(registry->registerCollector(broken).ok());
  // gzip is requested, but the error answer goes out as plain text with no Content-Encoding.
  MetricsResponse failed = serveMetrics(endpoint, "", "gzip");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(header(failed, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(failed, "Content-Encoding"), "(absent)");
  // The body starts with a fixed line and a blank line, then the gather error, whose text begins
  // by naming the metric.
  EXPECT_TRUE(failed.body.starts_with(
      "An error has occurred while serving metrics:\n\ncollected metric twice"))
      << failed.body;
  EXPECT_TRUE(failed.body.ends_with("\n"));

  // With the broken collector removed, gathering succeeds again, and the earlier 500 shows as a
  // count of 1.
  registry->unregisterCollector(*broken);
  MetricsResponse recovered = serveMetrics(endpoint, "", "");
  EXPECT_EQ(recovered.status, 200u);
  EXPECT_NE(recovered.body.find("promhttp_metric_handler_requests_total{code=\"500\"} 1\n"),
            std::string::npos);
  EXPECT_NE(recovered.body.find("promhttp_metric_handler_requests_in_flight 1\n"),
            std::string::npos)
      << "the failed scrape left the in-flight gauge where it was";
}

TEST(MetricsEndpoint, ConcurrentScrapesAllSucceedAndAreCounted) {
  auto registry = std::make_shared<Registry>();
  MetricsEndpoint endpoint(registry);
  // Four threads of 50 scrapes each share one endpoint, 200 scrapes in total.
  constexpr int kThreads = 4, kPerThread = 50;
  {
    // The jthreads join when this block ends, so every scrape has finished before the final one
    // below.
    std::vector<std::jthread> scrapers;
    for (int t = 0; t < kThreads; ++t) {
      scrapers.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i)
          EXPECT_EQ(serveMetrics(endpoint, "", "gzip").status, 200u);
      });
    }
  }
  // The final scrape does not count itself, so its body must show exactly 4 × 50 = 200 successes.
  std::string body = serveMetrics(endpoint, "", "").body;
  EXPECT_NE(body.find("promhttp_metric_handler_requests_total{code=\"200\"} " +
                      std::to_string(kThreads * kPerThread) + "\n"),
            std::string::npos)
      << body;
}

}  // namespace
}  // namespace prometheus
