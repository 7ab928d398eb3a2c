#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "prometheus/registry.h"

namespace prometheus {

// The forms in which a scrape can receive the gathered families.
enum class ExpositionFormat {
  text,              // Prometheus text format 0.0.4
  protoDelimited,    // MetricFamily messages, each preceded by its varint length
  protoText,         // MetricFamily messages in Protocol Buffers text form
  protoCompactText,  // the same, one line per message
};

// A sample value as the text format writes it: the shortest decimal that
// reads back as the same double, in exponent form ("1.8446744073709552e+19",
// "1e-05") when the decimal exponent is below -4 or at least 6, and "+Inf",
// "-Inf" and "NaN" for the special values.
std::string formatSampleValue(double value);

// The text format's escapes: backslash and line feed in help texts; backslash,
// double quote and line feed in label values.
std::string escapeHelp(std::string_view help);
std::string escapeLabelValue(std::string_view value);

// Appends the families, in the given order, to `out`.
void encodeFamilies(const std::vector<MetricFamily>& families, ExpositionFormat format,
                    std::string& out);

}  // namespace prometheus
