/*
 * Builds the session's Prometheus metrics and registers them in a shared registry. Each collector
 * the registry accepts is remembered so that unregisterAll, also run by the destructor, can remove
 * them newest first. The ping counter and the last-ping gauge exist from construction, so ping
 * handling works whether or not their registration succeeds. Every registration goes through add,
 * which logs a refusal and carries on. Breadcrumbs become constant labels of the build-info gauge
 * once "-" turns into "_" and the label rule passes.
 */
#include "tavo-session/session_metrics.h"

#include <algorithm>
#include <chrono>

#include "tavo-session/process_collector.h"

namespace tavo_session {
namespace {

// Every metric shares namespace "brevit" and subsystem "content", so "ping_count" is exposed as
// brevit_content_ping_count.
prometheus::MetricOptions contentMetric(const char* name, const char* help) {
  return prometheus::MetricOptions{
      .nameSpace = "brevit", .subsystem = "content", .name = name, .help = help, .constLabels = {}};
}

// -t may spell out the zero time itself (January 1 of year 1, midnight UTC),
// which means "not given" just as an absent -t does.
bool isZeroTime(const StartTimePoint& time) {
  constexpr std::chrono::sys_days kZeroDay{std::chrono::year{1} / std::chrono::January / 1};
  // The nanosecond part must also be zero, so a time one nanosecond past midnight still counts as
  // given.
  return time.seconds == std::chrono::sys_seconds{kZeroDay} && time.nanoseconds == 0;
}

double nowSeconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // Counting in nanoseconds and dividing by 1e9 keeps the fractional seconds in the double.
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) / 1e9;
}

}  // namespace

bool LabelNameRule::matches(std::string_view name) const noexcept {
  // Matches the pattern by hand with ASCII ranges only, so every byte of a non-ASCII letter fails.
  auto letterOrUnderscore = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  // The pattern's "+" needs one more character after the first, so empty and single-character
  // names are refused.
  if (name.size() < 2 || !letterOrUnderscore(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!letterOrUnderscore(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::map<std::string, std::string> breadcrumbsToPrometheusLabels(Logger& logger,
                                                                 const BreadcrumbFlags& breadcrumbs) {
  std::map<std::string, std::string> labels;
  for (const Breadcrumb& crumb : breadcrumbs) {
    std::string name = crumb.key;
    std::replace(name.begin(), name.end(), '-', '_');
    if (!kValidPrometheusLabelRegex.matches(name)) {
      logger.printf("Invalid metric label for breadcrumb key {} with value: {}", name, crumb.value);
      continue;
    }
    // A later breadcrumb that maps to the same name overwrites the earlier one: "job-key:1" then
    // "job_key:2" gives job_key="2".
    labels[name] = crumb.value;
  }
  return labels;
}

SessionMetrics::SessionMetrics(std::shared_ptr<prometheus::Registry> registry)
    : registry_(std::move(registry)),
      pingCount_(std::make_shared<prometheus::Counter>(contentMetric(
          "ping_count", "The number of times that a ping request has been received."))),
      lastPing_(std::make_shared<prometheus::Gauge>(contentMetric(
          "last_ping",
          "The time that a ping request was last received since unix epoch in seconds."))) {}

SessionMetrics::~SessionMetrics() { unregisterAll(); }

void SessionMetrics::add(Logger& logger, std::shared_ptr<prometheus::Collector> collector,
                         const char* name) {
  // A refused collector is logged under its role name and never stored, so unregisterAll only
  // removes what the registry accepted.
  if (auto status = registry_->registerCollector(collector); !status) {
    logger.printf("Unable to register Prometheus {} collector: {}", name, status.error().message());
    return;
  }
  registered_.push_back(std::move(collector));
}

void SessionMetrics::registerSessionMetrics(Logger& logger, const Configuration& config) {
  auto labels = breadcrumbsToPrometheusLabels(logger, config.breadcrumbs);
  // The build-info gauge exists only when at least one breadcrumb survived as a label.
  if (!labels.empty()) {
    auto options = contentMetric("build_info",
                                 "Build information showing labels that describe this job. Value will always be 1.");
    options.constLabels = std::move(labels);
    auto contentInfo = std::make_shared<prometheus::Gauge>(std::move(options));
    contentInfo->set(1);
    add(logger, std::move(contentInfo), "contentInfo");
  }
  if (config.startTime && !isZeroTime(*config.startTime)) {
    auto timeStarted = std::make_shared<prometheus::Gauge>(contentMetric(
        "requested",
        "When the job was requested by Brevit in fractional seconds since the epoch."));
    timeStarted->set(config.startTime->unixSeconds());
    add(logger, std::move(timeStarted), "timeStarted");
  }
  // These stay owned here even if refused, so pings keep counting while unpublished.
  add(logger, pingCount_, "pingCount");
  add(logger, lastPing_, "lastPing");
}

void SessionMetrics::registerChildMetrics(Logger& logger,
                                          std::function<std::optional<pid_t>()> childPid) {
  add(logger, std::make_shared<ProcessMetricsCollector>(std::move(childPid), "child"), "process");
  auto timeReady = std::make_shared<prometheus::Gauge>(contentMetric(
      "started", "When the process successfully started in fractional seconds since the epoch."));
  // Set once, so it records when registerChildMetrics ran.
  timeReady->set(nowSeconds());
  add(logger, std::move(timeReady), "timeReady");
}

void SessionMetrics::unregisterAll() {
  // Newest first; an emptied list makes a later call, as from the destructor, do nothing.
  while (!registered_.empty()) {
    registry_->unregisterCollector(*registered_.back());
    registered_.pop_back();
  }
}

}  // namespace tavo_session
