/*
 * Checks the exposition encoders against fixed strings and against libprotobuf itself.
 * formatSampleValue is tried on chosen values and on random bit patterns, which must read back bit
 * for bit; the escapes and the text format are compared with literal expectations. The three
 * protobuf forms are first parsed back with libprotobuf, then compared byte for byte with what its
 * generated MetricFamily, CodedOutputStream and TextFormat printer write for the same families.
 * These byte comparisons cover a rich registry, varint length boundaries and random families, and
 * each one starts from a non-empty output to confirm that encodeFamilies appends.
 */
#include "prometheus/exposition.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "prometheus/metrics.pb.h"
#include "prometheus/rich_registry_for_tests.h"

namespace prometheus {
namespace {

using ProtoFamily = io::prometheus::client::MetricFamily;

TEST(FormatSampleValue, WritesShortestDecimalOrExponentForm) {
  // The exponent form starts where the decimal exponent reaches 6 or drops below -4. 999999
  // (exponent 5) stays plain while 1e6 gives "1e+06"; 0.0001 (exponent -4) stays plain while
  // 0.00001 gives "1e-05". Exponents get at least two digits, and -0 keeps its sign.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123456.0, "123456"},
      {999999.0, "999999"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1765843200.123456, "1.765843200123456e+09"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(formatSampleValue(value), expected) << "for " << value;
  }
}

TEST(FormatSampleValue, ReadsBackAsTheSameDouble) {
  // A fixed seed makes the 20000 patterns the same on every run.
  std::mt19937_64 random(42);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    // NaN is skipped because "NaN" carries no payload bits. Every other pattern, subnormals and
    // infinities included, must come back bit for bit; memcmp checks the bits, so -0 and 0 count
    // as different.
    if (std::isnan(value)) continue;
    std::string text = formatSampleValue(value);
    // strtod accepts "+Inf" and "-Inf", so the infinities go through the same check.
    double back = std::strtod(text.c_str(), nullptr);
    ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
  }
}

TEST(Escaping, EscapesOnlyWhatTheTextFormatRequires) {
  // A double quote stays as it is in help text but is escaped in a label value; bytes outside
  // ASCII pass through unchanged.
  EXPECT_EQ(escapeHelp("a\\b\nc\"d"), "a\\\\b\\nc\"d");
  EXPECT_EQ(escapeLabelValue("a\\b\nc\"d"), "a\\\\b\\nc\\\"d");
  EXPECT_EQ(escapeLabelValue("plain ünïcode"), "plain ünïcode");
}

// Two families: a counter whose help text and second label value need every text escape, and an
// unlabelled gauge whose value is large enough to need the exponent form.
std::vector<MetricFamily> fixtureFamilies() {
  return {
      {"a_total",
       "Counts \"things\"\nwith \\ slashes.",
       MetricType::counter,
       {{{{"code", "200"}}, 3}, {{{"code", "5\"0\n0"}}, 0.5}}},
      {"b_gauge", "A gauge.", MetricType::gauge, {{{}, 1.8446744073709552e19}}},
  };
}

TEST(EncodeFamilies, TextFormat) {
  std::string out;
  encodeFamilies(fixtureFamilies(), ExpositionFormat::text, out);
  EXPECT_EQ(out,
            "# HELP a_total Counts \"things\"\\nwith \\\\ slashes.\n"
            "# TYPE a_total counter\n"
            "a_total{code=\"200\"} 3\n"
            "a_total{code=\"5\\\"0\\n0\"} 0.5\n"
            "# HELP b_gauge A gauge.\n"
            "# TYPE b_gauge gauge\n"
            "b_gauge 1.8446744073709552e+19\n");
}

// After a parse, checks the fields that the fixture's escapes and types affect; the counter's
// sample must not also carry a gauge.
void expectFixtureMessages(const std::vector<ProtoFamily>& messages) {
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].name(), "a_total");
  EXPECT_EQ(messages[0].help(), "Counts \"things\"\nwith \\ slashes.");
  EXPECT_EQ(messages[0].type(), io::prometheus::client::COUNTER);
  ASSERT_EQ(messages[0].metric_size(), 2);
  EXPECT_EQ(messages[0].metric(1).label(0).name(), "code");
  EXPECT_EQ(messages[0].metric(1).label(0).value(), "5\"0\n0");
  EXPECT_EQ(messages[0].metric(1).counter().value(), 0.5);
  EXPECT_FALSE(messages[0].metric(1).has_gauge());
  EXPECT_EQ(messages[1].type(), io::prometheus::client::GAUGE);
  EXPECT_EQ(messages[1].metric(0).label_size(), 0);
  EXPECT_EQ(messages[1].metric(0).gauge().value(), 1.8446744073709552e19);
}

TEST(EncodeFamilies, DelimitedProtobufParsesBack) {
  std::string out;
  encodeFamilies(fixtureFamilies(), ExpositionFormat::protoDelimited, out);
  google::protobuf::io::ArrayInputStream stream(out.data(), static_cast<int>(out.size()));
  std::vector<ProtoFamily> messages;
  for (;;) {
    ProtoFamily message;
    bool cleanEof = false;
    // Reads length-prefixed messages until the stream ends. A failed read that is not a clean end
    // means bytes are left over that do not form a whole message.
    if (!google::protobuf::util::ParseDelimitedFromZeroCopyStream(&message, &stream, &cleanEof)) {
      ASSERT_TRUE(cleanEof) << "trailing garbage after message " << messages.size();
      break;
    }
    messages.push_back(message);
  }
  expectFixtureMessages(messages);
}

TEST(EncodeFamilies, ProtobufTextFormsParseBack) {
  for (auto format : {ExpositionFormat::protoText, ExpositionFormat::protoCompactText}) {
    std::string out;
    encodeFamilies(fixtureFamilies(), format, out);
    // Each message is written whole; split them at the family boundaries.
    std::vector<std::string> parts;
    // Each compact message ends with a line feed, so splitting at line feeds separates them; the
    // multi-line form is cut where the second family's name field begins. Each part is parsed on
    // its own, because TextFormat would read the joined string as one message.
    if (format == ExpositionFormat::protoCompactText) {
      std::size_t start = 0;
      while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "every compact message ends its line";
        parts.push_back(out.substr(start, end - start));
        start = end + 1;
      }
    } else {
      std::size_t second = out.find("name: \"b_gauge\"");
      ASSERT_NE(second, std::string::npos);
      parts = {out.substr(0, second), out.substr(second)};
    }
    std::vector<ProtoFamily> messages(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(parts[i], &messages[i]))
          << parts[i];
    }
    expectFixtureMessages(messages);
  }
}

// The same families written by libprotobuf's generated MetricFamily messages,
// its CodedOutputStream and its TextFormat printer: the bytes the encoders
// must reproduce.
ProtoFamily toReferenceMessage(const MetricFamily& family) {
  ProtoFamily message;
  message.set_name(family.name);
  message.set_help(family.help);
  message.set_type(family.type == MetricType::counter ? io::prometheus::client::COUNTER
                                                      : io::prometheus::client::GAUGE);
  for (const Sample& sample : family.samples) {
    auto* metric = message.add_metric();
    for (const LabelPair& label : sample.labels) {
      auto* pair = metric->add_label();
      pair->set_name(label.name);
      pair->set_value(label.value);
    }
    if (family.type == MetricType::counter) {
      metric->mutable_counter()->set_value(sample.value);
    } else {
      metric->mutable_gauge()->set_value(sample.value);
    }
  }
  return message;
}

std::string referenceEncoding(const std::vector<MetricFamily>& families, ExpositionFormat format) {
  std::string out;
  google::protobuf::TextFormat::Printer compactPrinter;
  compactPrinter.SetSingleLineMode(true);
  for (const MetricFamily& family : families) {
    ProtoFamily message = toReferenceMessage(family);
    std::string text;
    switch (format) {
      // The streams live only in this case's block, so both are finished before the next family
      // appends to out. ByteSizeLong also caches the sizes that SerializeWithCachedSizes uses,
      // which is why it is called first.
      case ExpositionFormat::protoDelimited: {
        google::protobuf::io::StringOutputStream stream(&out);
        google::protobuf::io::CodedOutputStream coded(&stream);
        coded.WriteVarint32(static_cast<std::uint32_t>(message.ByteSizeLong()));
        message.SerializeWithCachedSizes(&coded);
        break;
      }
      case ExpositionFormat::protoText:
        google::protobuf::TextFormat::PrintToString(message, &text);
        out += text;
        break;
      case ExpositionFormat::protoCompactText:
        // The single-line printer leaves a trailing blank; trimming it and adding a line feed
        // gives the compact exposition's line ending.
        compactPrinter.PrintToString(message, &text);
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out += text;
        out += '\n';
        break;
      case ExpositionFormat::text:
        ADD_FAILURE() << "the text format has no protobuf reference";
        break;
    }
  }
  return out;
}

constexpr ExpositionFormat kProtobufForms[] = {ExpositionFormat::protoDelimited,
                                               ExpositionFormat::protoText,
                                               ExpositionFormat::protoCompactText};

const char* formName(ExpositionFormat format) {
  switch (format) {
    case ExpositionFormat::protoDelimited:
      return "delimited";
    case ExpositionFormat::protoText:
      return "text";
    case ExpositionFormat::protoCompactText:
      return "compact-text";
    case ExpositionFormat::text:
      break;
  }
  return "text format";
}

void expectSameBytesAsLibprotobuf(const std::vector<MetricFamily>& families) {
  for (ExpositionFormat format : kProtobufForms) {
    std::string ours = "kept";  // the encoders append
    encodeFamilies(families, format, ours);
    // The output must be "kept" followed by exactly libprotobuf's bytes, so an encoder that
    // cleared out or wrote any different byte fails.
    EXPECT_EQ(ours, "kept" + referenceEncoding(families, format)) << formName(format);
  }
}

// Everything a registry can hold reaches the three protobuf forms unchanged:
// both kinds, constant and variable labels, texts that need every escape
// (quotes, backslashes, control bytes, DEL, UTF-8) and the special values.
TEST(ProtobufForms, RichRegistryGivesTheBytesLibprotobufWrites) {
  // Gathering the rich registry must succeed and return every family it was built with before any
  // bytes are compared.
  auto families = testing::makeRichRegistry()->gather();
  ASSERT_TRUE(families.ok()) << families.error().message();
  ASSERT_EQ(families->size(), testing::richFamilyCount());
  expectSameBytesAsLibprotobuf(*families);
}

// Lengths at the varint boundaries (127/128, 16383/16384) in every nesting
// level, empty texts, families without series and no families at all.
TEST(ProtobufForms, LengthBoundariesAndEmptyPartsGiveTheBytesLibprotobufWrites) {
  std::vector<MetricFamily> empty;
  expectSameBytesAsLibprotobuf(empty);
  // A family with an empty name and help and no series, then one whose single series has an empty
  // label name and value and the value 0.
  expectSameBytesAsLibprotobuf({{"", "", MetricType::gauge, {}}});
  expectSameBytesAsLibprotobuf({{"", "", MetricType::counter, {{{{"", ""}}, 0}}}});
  // Each length is used once as help text and once as the label value of two series. 127/128 and
  // 16383/16384 are where a varint length grows from one to two and from two to three bytes.
  for (std::size_t length : {0u, 1u, 100u, 108u, 109u, 110u, 127u, 128u, 16383u, 16384u, 70000u}) {
    std::string text(length, 'x');
    expectSameBytesAsLibprotobuf({{"long_help", text, MetricType::gauge, {{{}, 1}}}});
    expectSameBytesAsLibprotobuf(
        {{"long_label", "h", MetricType::counter, {{{{"l", text}}, 2}, {{{"l", text + "y"}}, 3}}}});
  }
  std::vector<Sample> manySeries;
  // 3000 series make the family message long enough to need a multi-byte length prefix.
  for (int i = 0; i < 3000; ++i) manySeries.push_back({{{"i", std::to_string(i)}}, i * 0.5});
  expectSameBytesAsLibprotobuf({{"many", "Many series.", MetricType::gauge, manySeries}});
}

// Arbitrary bytes in every text and arbitrary bit patterns as values, NaN
// payloads and subnormals included.
TEST(ProtobufForms, RandomFamiliesGiveTheBytesLibprotobufWrites) {
  // A fixed seed makes all 300 rounds repeatable.
  std::mt19937_64 random(23);
  auto randomText = [&](std::size_t maxLength) {
    // Lengths run from 0 to maxLength, and the bytes are arbitrary, NUL and invalid UTF-8
    // included.
    std::string text(random() % (maxLength + 1), '\0');
    for (char& c : text) c = static_cast<char>(random());
    return text;
  };
  auto randomValue = [&]() {
    std::uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    // Mixes raw bit patterns (NaNs with payloads, infinities, subnormals) with ratios of small
    // integers, integers of varied size, and small integers scaled by powers of two from 2^-40 to
    // 2^39.
    switch (random() % 4) {
      case 0:
        return value;
      case 1:
        return static_cast<double>(static_cast<std::int64_t>(random() % 2000001) - 1000000) /
               static_cast<double>(1 + random() % 1000);
      case 2:
        return static_cast<double>(random() >> (random() % 64));
      default:
        return std::ldexp(static_cast<double>(random() % 1000), static_cast<int>(random() % 80) - 40);
    }
  };
  for (int round = 0; round < 300; ++round) {
    // Zero to three families, each with up to three samples of up to two labels each, so empty
    // lists occur too.
    std::vector<MetricFamily> families(random() % 4);
    for (MetricFamily& family : families) {
      family.name = randomText(12);
      family.help = randomText(40);
      family.type = random() % 2 ? MetricType::counter : MetricType::gauge;
      family.samples.resize(random() % 4);
      for (Sample& sample : family.samples) {
        sample.labels.resize(random() % 3);
        for (LabelPair& label : sample.labels) label = {randomText(6), randomText(20)};
        sample.value = randomValue();
      }
    }
    expectSameBytesAsLibprotobuf(families);
    // Stops at the first failing round and reports its number, which together with the fixed seed
    // identifies the input.
    if (HasFailure()) {
      ADD_FAILURE() << "round " << round;
      return;
    }
  }
}

}  // namespace
}  // namespace prometheus
