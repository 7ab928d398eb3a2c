#include "prometheus/exposition.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "prometheus/metrics.pb.h"

namespace prometheus {
namespace {

io::prometheus::client::MetricFamily toMessage(const MetricFamily& family) {
  io::prometheus::client::MetricFamily message;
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

void appendDelimited(const io::prometheus::client::MetricFamily& message, std::string& out) {
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.WriteVarint32(static_cast<std::uint32_t>(message.ByteSizeLong()));
  message.SerializeWithCachedSizes(&coded);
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
  google::protobuf::TextFormat::Printer compactPrinter;
  compactPrinter.SetSingleLineMode(true);
  for (const MetricFamily& family : families) {
    auto message = toMessage(family);
    switch (format) {
      case ExpositionFormat::protoDelimited:
        appendDelimited(message, out);
        break;
      case ExpositionFormat::protoText: {
        std::string text;
        google::protobuf::TextFormat::PrintToString(message, &text);
        out += text;
        break;
      }
      case ExpositionFormat::protoCompactText: {
        std::string text;
        compactPrinter.PrintToString(message, &text);
        // Single-line mode leaves a blank at the end instead of a line feed.
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out += text;
        out += '\n';
        break;
      }
      case ExpositionFormat::text:
        break;
    }
  }
}

}  // namespace prometheus
