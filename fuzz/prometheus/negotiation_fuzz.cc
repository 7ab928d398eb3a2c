// Any Accept or Accept-Encoding header gives one of the offered answers, and
// any help text or label value stays on its one line of the text format.
// The input also describes well-formed headers (which entries, their
// weights, order, letter case and blanks) whose answer is known: the offer
// of the highest weight, the earlier one on a tie.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prometheus/endpoint.h"
#include "prometheus/exposition.h"

namespace {

// Aborting turns any broken property into a crash that the fuzzer reports with the input that
// caused it.
void check(bool condition) {
  if (!condition) std::abort();
}

// True only for one of the four answer forms followed by exactly one of the four escaping names,
// so an empty or unknown escaping fails.
bool knownContentType(const std::string& type) {
  static const std::string_view kForms[] = {
      "text/plain; version=0.0.4; charset=utf-8; escaping=",
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
      "encoding=delimited; escaping=",
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text; "
      "escaping=",
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
      "encoding=compact-text; escaping=",
  };
  for (std::string_view form : kForms) {
    // The first prefix that matches decides, and no later form is tried.
    if (!type.starts_with(form)) continue;
    std::string_view escaping = std::string_view(type).substr(form.size());
    return escaping == "values" || escaping == "allow-utf-8" || escaping == "dots" ||
           escaping == "underscores";
  }
  return false;
}

// An escaped value has no raw line feed, and every double quote is escaped.
bool staysOnItsLine(const std::string& escaped, bool quotesEscaped) {
  // A backslash takes the next character with it, so an escaped line feed or quote passes, while a
  // backslash that ends the text fails because nothing follows it.
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\n') return false;
    if (escaped[i] == '\\') {
      ++i;
      if (i == escaped.size()) return false;
      continue;
    }
    // Only label values are held to escaped quotes; help text may keep raw double quotes.
    if (quotesEscaped && escaped[i] == '"') return false;
  }
  return true;
}

// Takes small choices from the front of the input; zeros once it runs out.
class Choices {
 public:
  explicit Choices(std::string_view bytes) : bytes_(bytes) {}
  // The answer is byte % count, in [0, count), so count must not be zero; once the bytes run out
  // every choice is the first option.
  unsigned next(unsigned count) {
    if (bytes_.empty()) return 0;
    const auto byte = static_cast<unsigned char>(bytes_.front());
    bytes_.remove_prefix(1);
    return byte % count;
  }
  bool empty() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

// A weight in thousandths, written as a header would: "1", "0.5", "0.125".
std::string weightText(unsigned thousandths, Choices& choices) {
  // Example: 125 gives "1125", then "125" and "0.125"; 500 gives "0.500" or, trimmed, "0.5"; 0
  // trims to nothing and becomes "0". Values above 1000 are not expected here.
  if (thousandths == 1000) return choices.next(2) ? "1" : "1.000";
  std::string digits = std::to_string(1000 + thousandths).substr(1);
  if (choices.next(2)) {
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
  }
  return digits.empty() ? "0" : "0." + digits;
}

unsigned nextWeight(Choices& choices) {
  // Ties and the ends of the range are worth many tries.
  static constexpr unsigned kCommon[] = {0, 1, 500, 999, 1000};
  // Picks 0 to 4, five in eight, return a common weight; the other branch yields 0 to 999, so 1000
  // comes only from the common list.
  unsigned pick = choices.next(8);
  if (pick < 5) return kCommon[pick];
  return (choices.next(250) * 4 + choices.next(4)) % 1001;
}

std::string randomCase(std::string_view text, Choices& choices) {
  std::string out(text);
  // Three times in four the text stays as written; otherwise each lowercase ASCII letter is
  // uppercased on a coin flip.
  if (choices.next(4) != 0) return out;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z' && choices.next(2)) c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string blanks(Choices& choices) {
  // The empty form is listed twice, so no blank is the likeliest choice.
  static constexpr std::string_view kForms[] = {"", "", " ", "\t", "  "};
  return std::string(kForms[choices.next(5)]);
}

std::string joinShuffled(std::vector<std::string> entries, Choices& choices) {
  // A Fisher-Yates shuffle driven by the input: next(i) picks a slot in [0, i) to swap into
  // position i - 1.
  for (std::size_t i = entries.size(); i > 1; --i)
    std::swap(entries[i - 1], entries[choices.next(i)]);
  std::string header;
  for (const std::string& entry : entries) {
    // A comma goes before every entry but the first, which gets a leading empty list element one
    // time in eight.
    if (!header.empty() || choices.next(8) == 0) header += blanks(choices) + ",";
    header += blanks(choices) + entry;
  }
  return header + blanks(choices);
}

void checkKnownEncoding(Choices& choices) {
  using prometheus::ContentEncoding;
  static constexpr std::pair<std::string_view, prometheus::ContentEncoding> kOffers[] = {
      {"identity", prometheus::ContentEncoding::identity},
      {"gzip", prometheus::ContentEncoding::gzip},
      {"zstd", prometheus::ContentEncoding::zstd}};

  std::vector<std::string> entries;
  // An empty weight means the offer is absent from the header and, without a "*" entry, cannot be
  // chosen.
  std::array<std::optional<unsigned>, 3> weights;
  for (std::size_t i = 0; i < 3; ++i) {
    if (choices.next(4) == 0) continue;
    std::string entry = randomCase(kOffers[i].first, choices);
    // An entry written without q counts as weight 1000.
    weights[i] = 1000;
    if (choices.next(3) != 0) {
      weights[i] = nextWeight(choices);
      entry += blanks(choices) + ";" + blanks(choices) + randomCase("q", choices) + "=" +
               weightText(*weights[i], choices);
    }
    entries.push_back(entry);
  }
  // Offers the header leaves out take the weight of "*" when it has one.
  if (choices.next(4) == 0) {
    const unsigned wildcard = nextWeight(choices);
    entries.push_back("*;q=" + weightText(wildcard, choices));
    for (auto& weight : weights) {
      if (!weight) weight = wildcard;
    }
  }
  const std::string header = joinShuffled(entries, choices);

  // Identity is expected when no offer has a weight above zero, including the case where identity
  // itself was left out.
  prometheus::ContentEncoding expected = prometheus::ContentEncoding::identity;
  unsigned best = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    // The strict comparison lets ties go to the earlier offer in kOffers, not in the header, whose
    // order is shuffled; for example gzip and zstd both at q=0.5 give gzip.
    if (weights[i] && *weights[i] > best) {
      best = *weights[i];
      expected = kOffers[i].second;
    }
  }
  check(prometheus::negotiateEncoding(header) == expected);
}

void checkKnownFormat(Choices& choices) {
  struct Offer {
    std::string_view type;  // the media range and its parameters but the weight
    std::string_view
        answer;  // the encoding named in the answer; "text" for text/plain, "" when not offered
  };
  static constexpr Offer kOffers[] = {
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
       "delimited"},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text",
       "text-proto"},
      {"application/"
       "vnd.google.protobuf;encoding=compact-text;proto=io.prometheus.client.MetricFamily",
       "compact-text"},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=json", ""},
      {"application/vnd.google.protobuf;encoding=delimited", ""},
      {"text/plain;version=0.0.4", "text"},
      {"text/plain", "text"},
      {"text/plain;version=1.0.0", ""},
      {"application/openmetrics-text;version=1.0.0", ""},
      {"application/json", ""},
  };
  static constexpr std::string_view kSchemes[] = {"values", "allow-utf-8", "dots", "underscores"};

  struct Entry {
    const Offer* offer;
    unsigned weight;
    std::string_view escaping;
  };
  std::vector<Entry> entries;
  std::vector<std::string> texts;
  // One to four entries are drawn, and the same offer may appear more than once.
  const unsigned count = 1 + choices.next(4);
  bool anyEscaping = false;
  for (unsigned i = 0; i < count; ++i) {
    const Offer& offer = kOffers[choices.next(std::size(kOffers))];
    // Only the media range before the first ";" is recased; when there is no ";", find gives npos,
    // min caps it at the size, and the appended suffix is empty.
    std::string text = randomCase(offer.type.substr(0, offer.type.find(';')), choices);
    text += offer.type.substr(std::min(offer.type.find(';'), offer.type.size()));
    Entry entry{&offer, 1000, ""};
    if (choices.next(3) == 0) {
      entry.escaping = kSchemes[choices.next(4)];
      text += ";escaping=" + std::string(entry.escaping);
      anyEscaping = true;
    }
    if (choices.next(3) != 0) {
      entry.weight = nextWeight(choices);
      text += ";q=" + weightText(entry.weight, choices);
    }
    entries.push_back(entry);
    texts.push_back(text);
  }
  std::string header;
  // Blanks appear only after commas here, never around parameters.
  for (const std::string& text : texts)
    header += (header.empty() ? "" : "," + blanks(choices)) + text;

  // The entries in order of weight, the earlier of equal weights first; the
  // first that names an offered form decides.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.weight > b.weight; });
  // After the stable sort, entries of equal weight keep their header order, so the first one
  // written wins a tie.
  const Entry* decider = nullptr;
  for (const Entry& entry : entries) {
    // Entries of weight zero and forms the endpoint does not offer are passed over.
    if (entry.weight > 0 && !entry.offer->answer.empty()) {
      decider = &entry;
      break;
    }
  }
  const std::string answer = prometheus::negotiateFormat(header).contentType;
  // Without a deciding entry the text format is expected.
  std::string_view form = decider ? decider->offer->answer : "text";
  if (form == "text") {
    check(answer.starts_with("text/plain; version=0.0.4; charset=utf-8; escaping="));
  } else {
    // The text protobuf form is named "encoding=text" in the answer.
    if (form == "text-proto") form = "text";
    check(answer.starts_with(
        "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=" +
        std::string(form) + "; escaping="));
  }
  // The escaping is whatever follows the last "=" of the answer.
  const std::string_view escaping = std::string_view(answer).substr(answer.rfind('=') + 1);
  // A header that requests no escaping must get "values"; an escaping on a non-deciding entry is
  // not checked.
  if (!anyEscaping) check(escaping == "values");
  if (decider && !decider->escaping.empty()) check(escaping == decider->escaping);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The raw bytes are first read as headers and values, which must always give a known answer and
  // one-line escapes.
  check(knownContentType(prometheus::negotiateFormat(input).contentType));
  auto encoding = prometheus::negotiateEncoding(input);
  check(encoding == prometheus::ContentEncoding::identity ||
        encoding == prometheus::ContentEncoding::gzip ||
        encoding == prometheus::ContentEncoding::zstd);
  check(staysOnItsLine(prometheus::escapeLabelValue(input), true));
  check(staysOnItsLine(prometheus::escapeHelp(input), false));

  // The same bytes are then read again as choices; the encoding check consumes them first, and the
  // format check uses what remains.
  Choices choices(input);
  checkKnownEncoding(choices);
  checkKnownFormat(choices);
  return 0;
}
