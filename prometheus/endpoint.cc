/*
 * Answers a Prometheus scrape: it gathers the registry's metric families, encodes them in the
 * format the Accept header picks, and compresses them with gzip or zstd when Accept-Encoding asks
 * for it. ListParser reads both headers into weighted elements, negotiateFormat and
 * negotiateEncoding choose from those elements, and compressBody borrows a compressor from a
 * process-wide pool for each coding. A malformed header falls back to text and identity instead of
 * failing. The endpoint registers its own scrape counter and in-flight gauge in the registry it
 * serves, so each scrape reports on itself.
 */
#include "prometheus/endpoint.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <optional>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace prometheus {
namespace {

constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";
// Ends with "encoding=" so that negotiateFormat can append the chosen encoding and then the
// escaping parameter.
constexpr std::string_view kProtoContentType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";

// One element of an Accept or Accept-Encoding list: the value before the
// first ";" (lower case) and its parameters (names in lower case).
struct ListElement {
  std::string value;
  std::map<std::string, std::string> parameters;
  // An element without a q parameter weighs 1, the most a weight can be.
  double weight = 1;
};

// The token characters of HTTP: letters, digits and these fifteen symbols.
bool isTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads the header's weights, "q=0" up to "q=1" with at most three decimals.
std::optional<double> parseWeight(std::string_view text) {
  // A weight starts with 0 or 1, optionally followed by "." and up to three digits, and after a
  // leading 1 only zeros may follow. "0.25" and "1.000" pass; "1.5", "0.1234" and ".5" are
  // refused. "0." passes too and reads as 0.
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  if (text.size() > 1) {
    if (text[1] != '.' || text.size() > 5) return std::nullopt;
    for (char c : text.substr(2)) {
      if (c < '0' || c > '9' || (text[0] == '1' && c != '0')) return std::nullopt;
    }
  }
  // The copy gives strtod a NUL-terminated string; the checks above already limit what it can
  // read.
  return std::strtod(std::string(text).c_str(), nullptr);
}

class ListParser {
 public:
  explicit ListParser(std::string_view text) : text_(text) {}

  // The header's elements, or nullopt when the header is malformed. Empty
  // elements (", ,") are allowed and skipped, as HTTP lists allow.
  std::optional<std::vector<ListElement>> parse(bool mediaRanges) {
    std::vector<ListElement> elements;
    while (true) {
      skipBlanks();
      if (atEnd()) break;
      // Skips a separating comma, so a blank element such as the one in "a, ,b" is dropped instead
      // of failing the parse.
      if (peek() == ',') {
        ++position_;
        continue;
      }
      ListElement element;
      std::string value = token();
      if (value.empty()) return std::nullopt;
      if (mediaRanges) {
        if (atEnd() || peek() != '/') return std::nullopt;
        ++position_;
        std::string subtype = token();
        if (subtype.empty()) return std::nullopt;
        value += '/' + subtype;
      }
      // Only the range and the parameter names are lower-cased; parameter values keep their case,
      // so the comparisons later are case-sensitive for values.
      element.value = lower(value);
      skipBlanks();
      while (!atEnd() && peek() == ';') {
        ++position_;
        skipBlanks();
        std::string name = lower(token());
        // The parser allows no blanks between a parameter's name and its '=' sign.
        if (name.empty() || atEnd() || peek() != '=') return std::nullopt;
        ++position_;
        std::optional<std::string> parameterValue = valueText();
        if (!parameterValue) return std::nullopt;
        // q is taken out as the weight and never stored among the parameters. For any other
        // repeated parameter, the later value overwrites the earlier one in the map.
        if (name == "q") {
          auto weight = parseWeight(*parameterValue);
          if (!weight) return std::nullopt;
          element.weight = *weight;
        } else {
          element.parameters[name] = *parameterValue;
        }
        skipBlanks();
      }
      // Anything other than a comma after an element's parameters, such as "a b", rejects the
      // whole header.
      if (!atEnd() && peek() != ',') return std::nullopt;
      elements.push_back(std::move(element));
    }
    return elements;
  }

 private:
  bool atEnd() const { return position_ >= text_.size(); }
  char peek() const { return text_[position_]; }
  void skipBlanks() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t')) ++position_;
  }
  std::string token() {
    std::size_t start = position_;
    while (!atEnd() && isTokenChar(peek())) ++position_;
    return std::string(text_.substr(start, position_ - start));
  }
  // A token or a quoted string with backslash escapes.
  std::optional<std::string> valueText() {
    if (atEnd() || peek() != '"') {
      std::string value = token();
      if (value.empty()) return std::nullopt;
      return value;
    }
    ++position_;
    std::string value;
    while (!atEnd() && peek() != '"') {
      if (peek() == '\\') {
        ++position_;
        if (atEnd()) return std::nullopt;
      }
      value += peek();
      ++position_;
    }
    if (atEnd()) return std::nullopt;
    ++position_;
    return value;
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

// An escaping value outside these four is ignored, and the scheme chosen so far is kept.
bool knownEscapingScheme(std::string_view name) {
  return name == "allow-utf-8" || name == "values" || name == "dots" || name == "underscores";
}

NegotiatedFormat textFormat(std::string_view escaping) {
  return {ExpositionFormat::text,
          std::string(kTextContentType) + "; escaping=" + std::string(escaping)};
}

// One gzip stream at zlib's default level, reset between bodies.
class GzipCompressor {
 public:
  // ready_ stays false when setup fails, and compress then reports the error for every body.
  GzipCompressor() {
    // 15 window bits plus 16 asks zlib for the gzip wrapper.
    ready_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                          Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipCompressor() {
    if (ready_) deflateEnd(&stream_);
  }
  GzipCompressor(const GzipCompressor&) = delete;
  GzipCompressor& operator=(const GzipCompressor&) = delete;

  common::Result<std::string> compress(std::string_view body) {
    // deflateReset clears the previous body's state, including total_out, while keeping the
    // allocated window.
    if (!ready_ || deflateReset(&stream_) != Z_OK)
      return common::Error("gzip: unable to set up the compressor");
    // deflateBound is the worst-case size, so one deflate call with Z_FINISH has room to finish.
    // The string is then cut to the bytes actually written.
    std::string out(deflateBound(&stream_, body.size()), '\0');
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream_.avail_in = static_cast<uInt>(body.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(out.size());
    int result = deflate(&stream_, Z_FINISH);
    out.resize(stream_.total_out);
    if (result != Z_STREAM_END) return common::Error("gzip: compression did not finish");
    return out;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

// One zstd context at level 1, reused between bodies.
class ZstdCompressor {
 public:
  // The context pointer is null when creation fails, and compress checks for that before each use.
  ZstdCompressor() : context_(ZSTD_createCCtx()) {}
  ~ZstdCompressor() { ZSTD_freeCCtx(context_); }
  ZstdCompressor(const ZstdCompressor&) = delete;
  ZstdCompressor& operator=(const ZstdCompressor&) = delete;

  common::Result<std::string> compress(std::string_view body) {
    if (context_ == nullptr) return common::Error("zstd: unable to set up the compressor");
    // ZSTD_compressBound is likewise the worst case, so one call fits the whole body.
    std::string out(ZSTD_compressBound(body.size()), '\0');
    std::size_t size =
        ZSTD_compressCCtx(context_, out.data(), out.size(), body.data(), body.size(), 1);
    if (ZSTD_isError(size)) return common::Error(std::string("zstd: ") + ZSTD_getErrorName(size));
    out.resize(size);
    return out;
  }

 private:
  ZSTD_CCtx* context_;
};

// Setting a compressor up allocates (and for gzip clears) a few hundred KiB,
// which costs more than compressing a scrape. Scrapes borrow one from here;
// a few idle ones are kept, the rest are freed.
template <typename Compressor>
class CompressorPool {
 public:
  // The lock covers only the idle list, so building a new compressor when none is idle happens
  // outside the mutex.
  std::unique_ptr<Compressor> acquire() {
    {
      common::MutexLock lock(mutex_);
      if (!idle_.empty()) {
        auto compressor = std::move(idle_.back());
        idle_.pop_back();
        return compressor;
      }
    }
    return std::make_unique<Compressor>();
  }
  // Once four compressors are idle, a returned one is not kept and is destroyed with its
  // unique_ptr.
  void release(std::unique_ptr<Compressor> compressor) {
    common::MutexLock lock(mutex_);
    if (idle_.size() < kKeptIdle) idle_.push_back(std::move(compressor));
  }

 private:
  static constexpr std::size_t kKeptIdle = 4;
  common::Mutex mutex_;
  std::vector<std::unique_ptr<Compressor>> idle_ GUARDED_BY(mutex_);
};

// Compresses with a compressor borrowed from the pool of its kind.
template <typename Compressor>
common::Result<std::string> compressPooled(std::string_view body) {
  // Never destroyed: a scrape may still run while the process exits.
  static auto* pool = new CompressorPool<Compressor>;
  // Each Compressor type has its own pool, created once on first use as a function-local static.
  auto compressor = pool->acquire();
  auto result = compressor->compress(body);
  // A compressor goes back into the pool even after a failed compress; gzip resets at the start of
  // its next use, and zstd's one-shot call starts afresh.
  pool->release(std::move(compressor));
  return result;
}

constexpr std::string_view kScrapeErrorPrefix = "An error has occurred while serving metrics:\n\n";

}  // namespace

NegotiatedFormat negotiateFormat(std::string_view accept) {
  std::string escaping = "values";
  auto elements = ListParser(accept).parse(/*mediaRanges=*/true);
  if (!elements) return textFormat(escaping);
  std::stable_sort(elements->begin(), elements->end(),
                   [](const ListElement& a, const ListElement& b) { return a.weight > b.weight; });
  for (const ListElement& element : *elements) {
    // A weight of 0 says "not acceptable"; such an entry never decides.
    if (element.weight <= 0) continue;
    // An element's escaping parameter changes the escaping even when that element does not decide
    // the format, and the change carries over to the element that does.
    if (auto it = element.parameters.find("escaping");
        it != element.parameters.end() && knownEscapingScheme(it->second)) {
      escaping = it->second;
    }
    auto parameter = [&](const char* name) -> std::optional<std::string> {
      auto it = element.parameters.find(name);
      if (it == element.parameters.end()) return std::nullopt;
      return it->second;
    };
    // A protobuf range whose encoding is missing or unknown does not decide, and the loop tries
    // the next element.
    if (element.value == "application/vnd.google.protobuf" &&
        parameter("proto") == "io.prometheus.client.MetricFamily") {
      auto encoding = parameter("encoding");
      std::optional<ExpositionFormat> format;
      if (encoding == "delimited") format = ExpositionFormat::protoDelimited;
      if (encoding == "text") format = ExpositionFormat::protoText;
      if (encoding == "compact-text") format = ExpositionFormat::protoCompactText;
      if (format) {
        return {*format, std::string(kProtoContentType) + *encoding + "; escaping=" + escaping};
      }
    }
    if (element.value == "text/plain") {
      auto version = parameter("version");
      if (!version || *version == "0.0.4") return textFormat(escaping);
    }
  }
  return textFormat(escaping);
}

// Each offer takes the weight of its own element, or else the weight of "*". An offer wins only
// with a strictly greater weight, so ties go to the earlier offer and q=0 never wins. "gzip, zstd"
// gives gzip. "*;q=0.5" gives identity, which ties gzip at 0.5 and comes first. An empty header
// gives identity.
ContentEncoding negotiateEncoding(std::string_view acceptEncoding) {
  auto elements = ListParser(acceptEncoding).parse(/*mediaRanges=*/false);
  if (!elements) return ContentEncoding::identity;
  constexpr std::pair<std::string_view, ContentEncoding> kOffers[] = {
      {"identity", ContentEncoding::identity},
      {"gzip", ContentEncoding::gzip},
      {"zstd", ContentEncoding::zstd},
  };
  ContentEncoding best = ContentEncoding::identity;
  double bestWeight = 0;
  for (const auto& [name, encoding] : kOffers) {
    std::optional<double> weight;
    std::optional<double> wildcard;
    for (const ListElement& element : *elements) {
      // If a coding is listed twice, the later element's weight counts.
      if (element.value == name) weight = element.weight;
      if (element.value == "*") wildcard = element.weight;
    }
    if (!weight) weight = wildcard;
    if (weight && *weight > bestWeight) {
      best = encoding;
      bestWeight = *weight;
    }
  }
  return best;
}

common::Result<std::string> compressBody(std::string_view body, ContentEncoding encoding) {
  switch (encoding) {
    case ContentEncoding::identity:
      return std::string(body);
    case ContentEncoding::gzip:
      return compressPooled<GzipCompressor>(body);
    case ContentEncoding::zstd:
      return compressPooled<ZstdCompressor>(body);
  }
  // Reached only for a value outside the enumeration, since every enumerator returns above.
  return common::Error("unknown content encoding");
}

MetricsEndpoint::MetricsEndpoint(std::shared_ptr<Registry> registry)
    : registry_(std::move(registry)),
      requests_(std::make_shared<CounterVec>(
          MetricOptions{.nameSpace = "promhttp",
                        .subsystem = "",
                        .name = "metric_handler_requests_total",
                        .help = "Total number of scrapes by HTTP status code.",
                        .constLabels = {}},
          std::vector<std::string>{"code"})),
      inFlight_(
          std::make_shared<Gauge>(MetricOptions{.nameSpace = "promhttp",
                                                .subsystem = "",
                                                .name = "metric_handler_requests_in_flight",
                                                .help = "Current number of scrapes being served.",
                                                .constLabels = {}})) {
  // Creates the three codes with a count of 0, so each series exists before any scrape with that
  // status.
  for (const char* code : {"200", "500", "503"}) (void)requests_->add({code}, 0);
  // Registration can only fail when this registry already carries another
  // endpoint's metrics; this endpoint then still answers scrapes and counts
  // them, but only the first endpoint's figures are published.
  (void)registry_->registerCollector(requests_);
  (void)registry_->registerCollector(inFlight_);
}

MetricsResponse MetricsEndpoint::serve(std::string_view accept, std::string_view acceptEncoding) {
  // The gauge rises before gather, so a lone scrape sees itself in flight: its own body reports 1.
  inFlight_->inc();
  MetricsResponse response;
  auto families = registry_->gather();
  // A failed gather gets a plain-text 500 that skips format negotiation and compression.
  if (!families.ok()) {
    response.status = 500;
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                        {"X-Content-Type-Options", "nosniff"}};
    response.body = std::string(kScrapeErrorPrefix) + families.error().message() + "\n";
  } else {
    NegotiatedFormat format = negotiateFormat(accept);
    std::string body;
    encodeFamilies(*families, format.format, body);
    response.headers.emplace_back("Content-Type", std::move(format.contentType));
    ContentEncoding encoding = negotiateEncoding(acceptEncoding);
    std::optional<common::Result<std::string>> compressed;
    // compressed stays empty for identity, so the else branch below sends the encoded body
    // unchanged.
    if (encoding != ContentEncoding::identity) compressed.emplace(compressBody(body, encoding));
    if (compressed && compressed->ok()) {
      response.headers.emplace_back("Content-Encoding",
                                    encoding == ContentEncoding::gzip ? "gzip" : "zstd");
      response.body = std::move(*compressed).value();
    } else {
      // A compressor that fails leaves the answer uncompressed rather than lost.
      response.body = std::move(body);
    }
  }
  inFlight_->dec();
  (void)requests_->add({std::to_string(response.status)}, 1);
  return response;
}

}  // namespace prometheus
