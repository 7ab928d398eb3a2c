#include "prometheus/exposition.h"

#include <protozero/pbf_writer.hpp>
#include <protozero/varint.hpp>

#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdlib>

namespace prometheus {
namespace {

// The MetricFamily message of the Prometheus client data model
// (package io.prometheus.client, see metrics.proto): the field numbers and
// the enum values this exposition writes.
namespace wire {
constexpr protozero::pbf_tag_type kFamilyName = 1;
constexpr protozero::pbf_tag_type kFamilyHelp = 2;
constexpr protozero::pbf_tag_type kFamilyType = 3;
constexpr protozero::pbf_tag_type kFamilyMetric = 4;
constexpr protozero::pbf_tag_type kMetricLabel = 1;
constexpr protozero::pbf_tag_type kMetricGauge = 2;
constexpr protozero::pbf_tag_type kMetricCounter = 3;
constexpr protozero::pbf_tag_type kLabelName = 1;
constexpr protozero::pbf_tag_type kLabelValue = 2;
constexpr protozero::pbf_tag_type kValue = 1;  // of Gauge and Counter alike
constexpr std::int32_t kTypeCounter = 0;
constexpr std::int32_t kTypeGauge = 1;
}  // namespace wire

// One family as its varint length and the message, with the fields in
// number order and every optional field present, as a protobuf library
// serialises a message whose fields were all set. protozero drops a
// submessage that ends up empty; none here can, since each carries at least
// one field.
void appendDelimited(const MetricFamily& family, std::string& scratch, std::string& out) {
  bool counter = family.type == MetricType::counter;
  scratch.clear();
  {
    protozero::pbf_writer message(scratch);
    message.add_string(wire::kFamilyName, family.name);
    message.add_string(wire::kFamilyHelp, family.help);
    message.add_enum(wire::kFamilyType, counter ? wire::kTypeCounter : wire::kTypeGauge);
    for (const Sample& sample : family.samples) {
      protozero::pbf_writer metric(message, wire::kFamilyMetric);
      for (const LabelPair& label : sample.labels) {
        protozero::pbf_writer pair(metric, wire::kMetricLabel);
        pair.add_string(wire::kLabelName, label.name);
        pair.add_string(wire::kLabelValue, label.value);
      }
      protozero::pbf_writer value(metric, counter ? wire::kMetricCounter : wire::kMetricGauge);
      value.add_double(wire::kValue, sample.value);
    }
  }
  protozero::add_varint_to_buffer(&out, scratch.size());
  out += scratch;
}

// A string field's value as protobuf's text format quotes it (C escapes,
// every byte outside printable ASCII as three octal digits), without the
// quotes.
void appendProtoTextEscaped(std::string_view text, std::string& out) {
  for (char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      default: {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f) {
          out += '\\';
          out += static_cast<char>('0' + (byte >> 6));
          out += static_cast<char>('0' + ((byte >> 3) & 7));
          out += static_cast<char>('0' + (byte & 7));
        } else {
          out += c;
        }
      }
    }
  }
}

// A double as protobuf's text format writes it: "%.15g" when that reads back
// as the same value, else "%.17g"; "inf", "-inf" and "nan" for the specials.
void appendProtoTextDouble(double value, std::string& out) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
    return;
  }
  char buffer[32];
  char* end = buffer + sizeof buffer;
  auto written = std::to_chars(buffer, end, value, std::chars_format::general, 15);
  double back = 0;
  std::from_chars(buffer, written.ptr, back);
  if (back != value) written = std::to_chars(buffer, end, value, std::chars_format::general, 17);
  out.append(buffer, written.ptr);
}

// Writes messages in protobuf's text format the way its printer lays them
// out: one field per line with two blanks of indent per level, or, in the
// single-line form, every field and brace followed by one blank.
class ProtoTextWriter {
 public:
  ProtoTextWriter(std::string& out, bool singleLine) : out_(out), singleLine_(singleLine) {}

  void stringField(std::string_view name, std::string_view value) {
    startField(name);
    out_ += ": \"";
    appendProtoTextEscaped(value, out_);
    out_ += '"';
    endField();
  }
  void enumField(std::string_view name, std::string_view symbol) {
    startField(name);
    out_ += ": ";
    out_ += symbol;
    endField();
  }
  void doubleField(std::string_view name, double value) {
    startField(name);
    out_ += ": ";
    appendProtoTextDouble(value, out_);
    endField();
  }
  void openMessage(std::string_view name) {
    startField(name);
    out_ += singleLine_ ? " { " : " {\n";
    ++depth_;
  }
  void closeMessage() {
    --depth_;
    startField("}");
    endField();
  }

 private:
  void startField(std::string_view name) {
    if (!singleLine_) out_.append(2 * depth_, ' ');
    out_ += name;
  }
  void endField() { out_ += singleLine_ ? ' ' : '\n'; }

  std::string& out_;
  bool singleLine_;
  std::size_t depth_ = 0;
};

void appendProtoText(const MetricFamily& family, bool singleLine, std::string& out) {
  bool counter = family.type == MetricType::counter;
  ProtoTextWriter writer(out, singleLine);
  writer.stringField("name", family.name);
  writer.stringField("help", family.help);
  writer.enumField("type", counter ? "COUNTER" : "GAUGE");
  for (const Sample& sample : family.samples) {
    writer.openMessage("metric");
    for (const LabelPair& label : sample.labels) {
      writer.openMessage("label");
      writer.stringField("name", label.name);
      writer.stringField("value", label.value);
      writer.closeMessage();
    }
    writer.openMessage(counter ? "counter" : "gauge");
    writer.doubleField("value", sample.value);
    writer.closeMessage();
    writer.closeMessage();
  }
  if (singleLine) {
    // The single-line form ends every message with a blank; the compact
    // exposition ends it with a line feed instead.
    out.back() = '\n';
  }
}

void appendText(const MetricFamily& family, std::string& out) {
  out += "# HELP ";
  out += family.name;
  out += ' ';
  out += escapeHelp(family.help);
  out += "\n# TYPE ";
  out += family.name;
  out += family.type == MetricType::counter ? " counter\n" : " gauge\n";
  for (const Sample& sample : family.samples) {
    out += family.name;
    if (!sample.labels.empty()) {
      out += '{';
      for (std::size_t i = 0; i < sample.labels.size(); ++i) {
        if (i > 0) out += ',';
        out += sample.labels[i].name;
        out += "=\"";
        out += escapeLabelValue(sample.labels[i].value);
        out += '"';
      }
      out += '}';
    }
    out += ' ';
    out += formatSampleValue(sample.value);
    out += '\n';
  }
}

}  // namespace

std::string formatSampleValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";

  // The scientific form gives the shortest round-trip digits and the exponent.
  char buffer[64];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string result;
  if (text.front() == '-') {
    result += '-';
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());

  if (exponent < -4 || exponent >= 6) {
    result += digits[0];
    if (digits.size() > 1) {
      result += '.';
      result.append(digits, 1);
    }
    result += exponent < 0 ? "e-" : "e+";
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) result += '0';
    result += std::to_string(magnitude);
    return result;
  }
  int integerDigits = exponent + 1;  // may be zero or negative
  if (integerDigits <= 0) {
    result += "0.";
    result.append(static_cast<std::size_t>(-integerDigits), '0');
    result += digits;
  } else if (static_cast<std::size_t>(integerDigits) >= digits.size()) {
    result += digits;
    result.append(static_cast<std::size_t>(integerDigits) - digits.size(), '0');
  } else {
    result.append(digits, 0, static_cast<std::size_t>(integerDigits));
    result += '.';
    result.append(digits, static_cast<std::size_t>(integerDigits));
  }
  return result;
}

std::string escapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

void encodeFamilies(const std::vector<MetricFamily>& families, ExpositionFormat format,
                    std::string& out) {
  if (format == ExpositionFormat::text) {
    for (const MetricFamily& family : families) appendText(family, out);
    return;
  }
  std::string scratch;
  for (const MetricFamily& family : families) {
    switch (format) {
      case ExpositionFormat::protoDelimited:
        appendDelimited(family, scratch, out);
        break;
      case ExpositionFormat::protoText:
        appendProtoText(family, false, out);
        break;
      case ExpositionFormat::protoCompactText:
        appendProtoText(family, true, out);
        break;
      case ExpositionFormat::text:
        break;
    }
  }
}

}  // namespace prometheus
