/*
 * Validates metric descriptors, registers collectors under uniqueness rules, and gathers their
 * values into named families. registerCollector validates every descriptor first, then under the
 * mutex rejects a collector already present, a series key (name plus constant labels) that is
 * already owned, or a name whose shape (help, kind, label names) differs from an earlier one. Only
 * when every check passes does it record the keys, the shapes with a per-name user count, and the
 * entry. unregisterCollector undoes exactly that bookkeeping. gather copies the collector list
 * under the lock, collects outside it, and checks each value against the descriptors its collector
 * describes.
 */
#include "prometheus/registry.h"

#include <algorithm>
#include <set>

#include "common/quote.h"
#include "common/utf8.h"

namespace prometheus {
namespace {

bool isLetterOrUnderscore(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The first character must be a letter, underscore or colon, and digits are allowed only after it.
// So "rich:x_1" passes, while "1x" and the empty string fail.
bool validMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = isLetterOrUnderscore(c) || c == ':' || (i > 0 && isDigit(c));
    if (!ok) return false;
  }
  return true;
}

// The same rule as metric names, except that a colon is never allowed.
bool validLabelName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(isLetterOrUnderscore(c) || (i > 0 && isDigit(c)))) return false;
  }
  return true;
}

common::Error descriptorError(const Descriptor& descriptor, const std::string& why) {
  return common::Error("descriptor " + common::quote(descriptor.fullName) + " is invalid: " + why);
}

// Every type other than counter is named "gauge".
const char* typeName(MetricType type) { return type == MetricType::counter ? "counter" : "gauge"; }

// Two descriptors of one name must agree on everything but constant label values.
std::string shapeOf(const Descriptor& descriptor) {
  // Label names are sorted, so the order they were declared in does not change the shape. Constant
  // labels add only their names, never their values. For example help "h", a counter, variable {b}
  // and constant {a: "1"} give "h\0counter\0a\0b".
  std::vector<std::string> labelNames = descriptor.variableLabels;
  for (const auto& [name, value] : descriptor.constLabels) labelNames.push_back(name);
  std::sort(labelNames.begin(), labelNames.end());
  std::string shape = descriptor.help;
  shape += '\0';
  shape += typeName(descriptor.type);
  for (const auto& name : labelNames) {
    shape += '\0';
    shape += name;
  }
  return shape;
}

// Identifies the series a descriptor stands for: name and constant label values.
std::string seriesKeyOf(const Descriptor& descriptor) {
  // NUL separators keep name, label names and values apart. For example "x" with constant a="1"
  // gives "x\0a=1".
  std::string key = descriptor.fullName;
  for (const auto& [name, value] : descriptor.constLabels) {
    key += '\0';
    key += name;
    key += '=';
    key += value;
  }
  return key;
}

Descriptor descriptorFrom(MetricOptions options, MetricType type,
                          std::vector<std::string> variableLabels = {}) {
  Descriptor descriptor;
  descriptor.fullName = buildFullName(options.nameSpace, options.subsystem, options.name);
  descriptor.help = std::move(options.help);
  descriptor.type = type;
  descriptor.constLabels = std::move(options.constLabels);
  descriptor.variableLabels = std::move(variableLabels);
  return descriptor;
}

std::string describeLabels(const std::vector<LabelPair>& labels) {
  std::string text = "{";
  for (const auto& label : labels) {
    if (text.size() > 1) text += ",";
    text += label.name + "=" + common::quote(label.value);
  }
  return text + "}";
}

}  // namespace

std::string buildFullName(std::string_view nameSpace, std::string_view subsystem,
                          std::string_view name) {
  // An empty name yields an empty full name whatever the prefixes are, and validateDescriptor then
  // rejects it as not a valid metric name.
  if (name.empty()) return {};
  std::string full;
  // Empty parts are skipped and the rest are joined with '_'. For example ("ns", "", "req") gives
  // "ns_req".
  for (std::string_view part : {nameSpace, subsystem, name}) {
    if (part.empty()) continue;
    if (!full.empty()) full += '_';
    full += part;
  }
  return full;
}

common::Status validateDescriptor(const Descriptor& descriptor) {
  if (!validMetricName(descriptor.fullName)) {
    return descriptorError(descriptor, "not a valid metric name");
  }
  if (!common::isValidUtf8(descriptor.help))
    return descriptorError(descriptor, "help text is not valid UTF-8");
  // One set covers constant and variable labels together, so a name used in both counts as a
  // duplicate.
  std::set<std::string> seen;
  auto checkName = [&](const std::string& name) -> common::Status {
    if (!validLabelName(name)) {
      return descriptorError(descriptor, common::quote(name) + " is not a valid label name");
    }
    // Runs after the validity check, so the reserved-prefix message only appears for otherwise
    // valid names.
    if (name.starts_with("__")) {
      return descriptorError(
          descriptor, "label name " + common::quote(name) + " is reserved (it begins with \"__\")");
    }
    if (!seen.insert(name).second) {
      return descriptorError(descriptor, "duplicate label name " + common::quote(name));
    }
    return {};
  };
  for (const auto& [name, value] : descriptor.constLabels) {
    if (auto status = checkName(name); !status) return status;
    // Constant label values are checked here. Variable label values are only known at gather time
    // and are checked there.
    if (!common::isValidUtf8(value)) {
      return descriptorError(descriptor,
                             "label value " + common::quote(value) + " is not valid UTF-8");
    }
  }
  for (const auto& name : descriptor.variableLabels) {
    if (auto status = checkName(name); !status) return status;
  }
  return {};
}

Gauge::Gauge(MetricOptions options)
    : descriptor_(descriptorFrom(std::move(options), MetricType::gauge)) {}

common::Status Gauge::collect(std::vector<CollectedValue>& out) const {
  // One sample with no variable label values. The descriptor pointer refers to a member, so it
  // lives exactly as long as this gauge.
  out.push_back({&descriptor_, {}, value()});
  return {};
}

Counter::Counter(MetricOptions options)
    : descriptor_(descriptorFrom(std::move(options), MetricType::counter)) {}

void Counter::add(double delta) noexcept {
  // The negated test is also true for NaN, so negative and NaN deltas are dropped silently.
  if (!(delta >= 0)) return;
  // Relaxed ordering is enough because no other memory is published together with the counter's
  // value.
  value_.fetch_add(delta, std::memory_order_relaxed);
}

common::Status Counter::collect(std::vector<CollectedValue>& out) const {
  out.push_back({&descriptor_, {}, value()});
  return {};
}

CounterVec::CounterVec(MetricOptions options, std::vector<std::string> labelNames)
    : descriptor_(descriptorFrom(std::move(options), MetricType::counter, std::move(labelNames))) {}

common::Status CounterVec::add(const std::vector<std::string>& labelValues, double delta) {
  // The number of label values must match the number of variable label names, or nothing is
  // recorded.
  if (labelValues.size() != descriptor_.variableLabels.size()) {
    return common::Error("metric " + common::quote(descriptor_.fullName) + " takes " +
                         std::to_string(descriptor_.variableLabels.size()) + " label values, got " +
                         std::to_string(labelValues.size()));
  }
  // Unlike Counter::add, a negative or NaN delta is reported as an error here.
  if (!(delta >= 0)) return common::Error("counter cannot decrease in value");
  common::MutexLock lock(mutex_);
  // The series is keyed by the whole vector of values and is created on its first add.
  series_[labelValues] += delta;
  return {};
}

common::Status CounterVec::collect(std::vector<CollectedValue>& out) const {
  common::MutexLock lock(mutex_);
  // A CounterVec that has never been added to contributes no samples.
  for (const auto& [values, value] : series_) out.push_back({&descriptor_, values, value});
  return {};
}

common::Status Registry::registerCollector(std::shared_ptr<Collector> collector) {
  if (!collector) return common::Error("no collector given");
  // Describing, validating and key building all happen before the lock is taken.
  std::vector<const Descriptor*> descriptors = collector->describe();
  std::vector<std::string> keys;
  std::vector<std::pair<std::string, std::string>> shapes;  // name, shape
  for (const Descriptor* descriptor : descriptors) {
    if (auto status = validateDescriptor(*descriptor); !status) return status;
    keys.push_back(seriesKeyOf(*descriptor));
    shapes.emplace_back(descriptor->fullName, shapeOf(*descriptor));
  }

  common::MutexLock lock(mutex_);
  for (const auto& entry : entries_) {
    // The same collector object, compared by pointer, may be registered only once.
    if (entry.collector == collector) {
      return common::Error("duplicate metrics collector registration attempted");
    }
  }
  std::set<std::string> ownKeys;
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    const std::string& name = descriptors[i]->fullName;
    // Catches clashes with series already owned by earlier collectors and repeats within this
    // collector's own list.
    if (seriesOwner_.contains(keys[i]) || !ownKeys.insert(keys[i]).second) {
      return common::Error("a collector for metric " + common::quote(name) +
                           " with the same constant label values is already registered");
    }
    auto known = shapeByName_.find(name);
    // Names that are new to the registry pass this check. Known names must match the recorded
    // shape exactly.
    if (known != shapeByName_.end() && known->second.shape != shapes[i].second) {
      return common::Error("a previously registered descriptor with the same name " +
                           common::quote(name) +
                           " has a different help text, kind or set of label names");
    }
  }
  // Two descriptors of one collector may share a name too; they must agree.
  std::map<std::string, std::string> ownShapes;
  // The earlier loop only checks against other collectors, so this one checks that descriptors
  // within the same collector agree.
  for (const auto& [name, shape] : shapes) {
    auto [it, inserted] = ownShapes.emplace(name, shape);
    if (!inserted && it->second != shape) {
      return common::Error("the collector describes metric " + common::quote(name) +
                           " twice with different help texts, kinds or label names");
    }
  }

  // Only reached when every check has passed, so a rejected registration leaves no partial state
  // behind.
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    seriesOwner_.emplace(keys[i], collector.get());
    auto& shape = shapeByName_[shapes[i].first];
    shape.shape = shapes[i].second;
    // users counts descriptors, not collectors. Unregistering decrements once per stored shape
    // entry, so the counts balance even when one collector describes a name twice.
    ++shape.users;
  }
  entries_.push_back({std::move(collector), std::move(keys), std::move(shapes)});
  return {};
}

bool Registry::unregisterCollector(const Collector& collector) {
  common::MutexLock lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& entry) { return entry.collector.get() == &collector; });
  if (it == entries_.end()) return false;
  for (const auto& key : it->seriesKeys) seriesOwner_.erase(key);
  for (const auto& [name, shape] : it->shapes) {
    auto known = shapeByName_.find(name);
    // A name's shape is forgotten only when its last user goes, so a later collector may then
    // register that name with a different shape.
    if (known != shapeByName_.end() && --known->second.users == 0) shapeByName_.erase(known);
  }
  entries_.erase(it);
  return true;
}

common::Result<std::vector<MetricFamily>> Registry::gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    common::MutexLock lock(mutex_);
    // Copying the shared_ptrs keeps each collector alive while collect runs without holding the
    // registry mutex. A collector unregistered meanwhile may still be gathered this time.
    for (const auto& entry : entries_) collectors.push_back(entry.collector);
  }

  std::map<std::string, MetricFamily> families;
  std::set<std::pair<std::string, std::vector<LabelPair>>> seen;
  std::vector<CollectedValue> values;
  for (const auto& collector : collectors) {
    values.clear();
    if (auto status = collector->collect(values); !status) {
      // The first failing collector aborts the whole gather, and no partial families are returned.
      return common::Error::wrap("error collecting metrics: ", std::move(status).error());
    }
    // describe is asked again at gather time. A value whose descriptor is not among these pointers
    // is rejected, and that includes a null descriptor, which is reported with an empty name.
    std::vector<const Descriptor*> described = collector->describe();
    for (const CollectedValue& value : values) {
      const Descriptor* descriptor = value.descriptor;
      if (std::find(described.begin(), described.end(), descriptor) == described.end()) {
        return common::Error("collected metric " +
                             common::quote(descriptor ? descriptor->fullName : std::string()) +
                             " was not described by its collector");
      }
      if (value.variableLabelValues.size() != descriptor->variableLabels.size()) {
        return common::Error("collected metric " + common::quote(descriptor->fullName) +
                             " has the wrong number of label values");
      }
      Sample sample;
      sample.value = value.value;
      for (const auto& [name, labelValue] : descriptor->constLabels)
        sample.labels.push_back({name, labelValue});
      for (std::size_t i = 0; i < descriptor->variableLabels.size(); ++i) {
        const std::string& labelValue = value.variableLabelValues[i];
        if (!common::isValidUtf8(labelValue)) {
          return common::Error(
              "collected metric " + common::quote(descriptor->fullName) +
              " has a label value that is not valid UTF-8: " + common::quote(labelValue));
        }
        sample.labels.push_back({descriptor->variableLabels[i], labelValue});
      }
      // Sorting by label name makes the duplicate check and the sample order independent of the
      // order in which labels were declared.
      std::sort(sample.labels.begin(), sample.labels.end(),
                [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });

      // families is keyed by name, so the result comes out in name order.
      auto [family, created] = families.try_emplace(descriptor->fullName);
      if (created) {
        family->second.name = descriptor->fullName;
        family->second.help = descriptor->help;
        family->second.type = descriptor->type;
      } else if (family->second.help != descriptor->help ||
                 family->second.type != descriptor->type) {
        return common::Error(
            "collected metric " + common::quote(descriptor->fullName) +
            " disagrees in help text or kind with an earlier one of the same name");
      }
      // Catches the same name and sorted label set coming from two collectors, or twice from one.
      if (!seen.emplace(descriptor->fullName, sample.labels).second) {
        return common::Error("collected metric " + descriptor->fullName +
                             describeLabels(sample.labels) +
                             " was collected before with the same name and label values");
      }
      family->second.samples.push_back(std::move(sample));
    }
  }

  std::vector<MetricFamily> result;
  result.reserve(families.size());
  for (auto& [name, family] : families) {
    // Samples are ordered by comparing their sorted label vectors lexicographically, so the output
    // order is the same on every gather.
    std::sort(family.samples.begin(), family.samples.end(),
              [](const Sample& a, const Sample& b) { return a.labels < b.labels; });
    result.push_back(std::move(family));
  }
  return result;
}

}  // namespace prometheus
