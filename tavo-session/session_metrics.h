#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "prometheus/registry.h"
#include "tavo-session/breadcrumb.h"
#include "tavo-session/configuration.h"
#include "tavo-session/session_logger.h"

namespace tavo_session {

// The rule a breadcrumb key must meet (after "-" became "_") to be a label
// name: two or more ASCII letters, digits or "_", not starting with a digit.
// A fixed matcher for its one pattern, built at compile time and read-only.
struct LabelNameRule {
  std::string_view pattern;
  bool matches(std::string_view name) const noexcept;
};
inline constexpr LabelNameRule kValidPrometheusLabelRegex{"^[a-zA-Z_][a-zA-Z0-9_]+$"};

// The breadcrumbs as constant labels: "-" in keys becomes "_", a later
// breadcrumb replaces the value of an earlier one with the same name, and a
// key that breaks validPrometheusLabelRegex is logged through `logger` and
// left out.
std::map<std::string, std::string> breadcrumbsToPrometheusLabels(Logger& logger,
                                                                 const BreadcrumbFlags& breadcrumbs);

// The session's own metrics in its registry: brevit_content_build_info,
// brevit_content_requested, brevit_content_ping_count,
// brevit_content_last_ping, the child's process metrics and
// brevit_content_started. Registration failures are logged and change
// nothing else. Used by the session run's thread only; the gauge and counter
// it hands out are safe to use from any thread.
class SessionMetrics {
 public:
  explicit SessionMetrics(std::shared_ptr<prometheus::Registry> registry);
  // Undoes every registration that is still in place.
  ~SessionMetrics();
  SessionMetrics(const SessionMetrics&) = delete;
  SessionMetrics& operator=(const SessionMetrics&) = delete;

  // Before the child starts: build information (when the breadcrumbs give at
  // least one label), the requested time (when -t was given), the ping
  // counter and the last-ping gauge, in this order.
  void registerSessionMetrics(Logger& logger, const Configuration& config);
  // After the child has started: its process metrics under the prefix
  // "child" (`childPid` as for ProcessMetricsCollector), then the started
  // time, set to now.
  void registerChildMetrics(Logger& logger, std::function<std::optional<pid_t>()> childPid);
  // Unregisters in the reverse order of registration.
  void unregisterAll();

  // The ping handler's view: set to the ping's time, and counted.
  prometheus::Gauge& lastPing() noexcept { return *lastPing_; }
  prometheus::Counter& pingCount() noexcept { return *pingCount_; }
  std::shared_ptr<prometheus::Gauge> lastPingShared() const noexcept { return lastPing_; }
  std::shared_ptr<prometheus::Counter> pingCountShared() const noexcept { return pingCount_; }

 private:
  void add(Logger& logger, std::shared_ptr<prometheus::Collector> collector, const char* name);

  std::shared_ptr<prometheus::Registry> registry_;
  std::shared_ptr<prometheus::Counter> pingCount_;
  std::shared_ptr<prometheus::Gauge> lastPing_;
  std::vector<std::shared_ptr<prometheus::Collector>> registered_;  // in registration order
};

}  // namespace tavo_session
