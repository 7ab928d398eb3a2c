/*
 * Checks that breadcrumbs become labels, using a table of keys and the lines expected in the log.
 * It checks that SessionMetrics registers the expected series, that they show ping updates, that
 * child metrics are added, and that every registration is undone on destruction. It also covers
 * the rule for the zero start time and a registry where one name already belongs to another
 * collector. Every scrape uses the registry's text exposition, so expectations compare literal
 * text.
 */
#include "tavo-session/session_metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/writer.h"
#include "prometheus/exposition.h"

namespace tavo_session {
namespace {

BreadcrumbFlags crumbs(std::initializer_list<const char*> raws) {
  BreadcrumbFlags flags;
  // A refused raw string fails the test but the remaining strings are still added.
  for (const char* raw : raws) EXPECT_TRUE(flags.set(raw).ok()) << raw;
  return flags;
}

TEST(BreadcrumbsToPrometheusLabels, TurnsValidKeysIntoLabels) {
  struct Case {
    std::initializer_list<const char*> breadcrumbs;
    std::map<std::string, std::string> labels;
    std::vector<std::string> logged;
  };
  // Each case gives raw breadcrumbs, the labels they should yield and every line that should be
  // logged; a "." key, a leading digit, an empty key, a lone "-" that becomes "_" and non-ASCII
  // bytes are all refused.
  const Case cases[] = {
      {{}, {}, {}},
      {{"job-key:abc", "bundle-id:42"}, {{"bundle_id", "42"}, {"job_key", "abc"}}, {}},
      {{"job-key:1", "job_key:2"}, {{"job_key", "2"}}, {}},
      {{"url:http://x:1/"}, {{"url", "http://x:1/"}}, {}},
      {{"a.b:1", "ok:2"}, {{"ok", "2"}}, {"Invalid metric label for breadcrumb key a.b with value: 1"}},
      {{"9lives:cat"}, {}, {"Invalid metric label for breadcrumb key 9lives with value: cat"}},
      {{":empty"}, {}, {"Invalid metric label for breadcrumb key  with value: empty"}},
      // One character is refused by the label rule, though Prometheus would take it.
      {{"x:1"}, {}, {"Invalid metric label for breadcrumb key x with value: 1"}},
      {{"-:dash"}, {}, {"Invalid metric label for breadcrumb key _ with value: dash"}},
      {{"__reserved:1"}, {{"__reserved", "1"}}, {}},
      {{"ünï:1"}, {}, {"Invalid metric label for breadcrumb key ünï with value: 1"}},
  };
  for (const auto& c : cases) {
    common::StringWriter output;
    SessionLogger logger(output, true);
    auto labels = breadcrumbsToPrometheusLabels(logger, crumbs(c.breadcrumbs));
    EXPECT_EQ(labels, c.labels);
    std::size_t lines = 0;
    // Counting line feeds proves exactly one logged line per refused key and none for accepted
    // ones.
    for (char ch : output.text()) lines += ch == '\n';
    EXPECT_EQ(lines, c.logged.size()) << output.text();
    for (const auto& line : c.logged) {
      EXPECT_NE(output.text().find("[tavo-session] " + line + "\n"), std::string::npos) << output.text();
    }
  }
}

// A failed gather fails the test and yields empty text, so later comparisons also fail.
std::string text(const prometheus::Registry& registry) {
  auto families = registry.gather();
  EXPECT_TRUE(families.ok());
  std::string out;
  if (families.ok()) prometheus::encodeFamilies(*families, prometheus::ExpositionFormat::text, out);
  return out;
}

TEST(SessionMetrics, RegistersWhatTheConfigurationAsksForAndUndoesIt) {
  auto registry = std::make_shared<prometheus::Registry>();
  common::StringWriter output;
  SessionLogger logger(output, true);
  Configuration config;
  config.breadcrumbs = crumbs({"job-key:abc", "bundle-id:42"});
  auto startTime = parseStartTime("2024-05-06T07:08:09.25");
  ASSERT_TRUE(startTime.ok());
  config.startTime = *startTime;
  {
    SessionMetrics metrics(registry);
    metrics.registerSessionMetrics(logger, config);
    // The families appear in name order rather than registration order, and build_info's labels
    // are sorted as in the map. The requested value 1.71497928925e+09 is 1714979289.25, keeping
    // the .25 seconds.
    EXPECT_EQ(text(*registry),
              "# HELP brevit_content_build_info Build information showing labels that describe this job. Value "
              "will always be 1.\n"
              "# TYPE brevit_content_build_info gauge\n"
              "brevit_content_build_info{bundle_id=\"42\",job_key=\"abc\"} 1\n"
              "# HELP brevit_content_last_ping The time that a ping request was last received since unix epoch in "
              "seconds.\n"
              "# TYPE brevit_content_last_ping gauge\n"
              "brevit_content_last_ping 0\n"
              "# HELP brevit_content_ping_count The number of times that a ping request has been received.\n"
              "# TYPE brevit_content_ping_count counter\n"
              "brevit_content_ping_count 0\n"
              "# HELP brevit_content_requested When the job was requested by Brevit in fractional seconds since "
              "the epoch.\n"
              "# TYPE brevit_content_requested gauge\n"
              "brevit_content_requested 1.71497928925e+09\n");
    metrics.pingCount().inc();
    // 1714979300.5 is printed as 1.7149793005e+09 in the scrape below.
    metrics.lastPing().set(1714979300.5);
    std::string afterPing = text(*registry);
    EXPECT_NE(afterPing.find("brevit_content_ping_count 1\n"), std::string::npos);
    EXPECT_NE(afterPing.find("brevit_content_last_ping 1.7149793005e+09\n"), std::string::npos);

    pid_t self = ::getpid();
    // The lambda reports this test process's own PID, so the process collector reads figures for a
    // live process.
    metrics.registerChildMetrics(logger, [self] { return self; });
    std::string withChild = text(*registry);
    // The leading line feed anchors the search to the start of a series line, so the help text
    // cannot match.
    EXPECT_NE(withChild.find("\nbrevit_content_started 1."), std::string::npos) << withChild;
    EXPECT_NE(withChild.find("\nchild_process_open_fds "), std::string::npos);
    // Nothing was refused, so nothing was logged.
    EXPECT_EQ(output.text(), "") << "nothing failed";
  }
  // Leaving the block ran ~SessionMetrics, which unregistered every collector it had added.
  EXPECT_EQ(text(*registry), "") << "every registration is undone";
}

TEST(SessionMetrics, RequestedTimeOnlyForAStartTimeThatIsNotTheZeroTime) {
  // Only the exact zero time counts as absent. One nanosecond later publishes the year-1 instant
  // in epoch seconds, where the double cannot keep that nanosecond. The epoch publishes 0.
  const std::pair<const char*, const char*> cases[] = {
      {"0001-01-01T00:00:00", "(absent)"},
      {"0001-01-01T00:00:00.000000001", "-6.21355968e+10"},
      {"1970-01-01T00:00:00", "0"},
  };
  for (const auto& [startTime, expected] : cases) {
    SCOPED_TRACE(startTime);
    auto registry = std::make_shared<prometheus::Registry>();
    common::StringWriter output;
    SessionLogger logger(output, true);
    Configuration config;
    auto parsed = parseStartTime(startTime);
    ASSERT_TRUE(parsed.ok());
    config.startTime = *parsed;
    SessionMetrics metrics(registry);
    metrics.registerSessionMetrics(logger, config);
    std::string scraped = text(*registry);
    std::size_t at = scraped.find("\nbrevit_content_requested ");
    std::string value = "(absent)";
    if (at != std::string::npos) {
      std::size_t start = at + std::string("\nbrevit_content_requested ").size();
      // The value is the text after the series name, up to the end of that line.
      value = scraped.substr(start, scraped.find('\n', start) - start);
    }
    EXPECT_EQ(value, expected);
  }
}

TEST(SessionMetrics, LogsRefusedRegistrationsAndKeepsCounting) {
  auto registry = std::make_shared<prometheus::Registry>();
  // Someone else already owns the ping counter's name with another help text.
  ASSERT_TRUE(registry
                  ->registerCollector(std::make_shared<prometheus::Gauge>(
                      prometheus::MetricOptions{.nameSpace = "brevit",
                                                .subsystem = "content",
                                                .name = "ping_count",
                                                .help = "other",
                                                .constLabels = {}}))
                  .ok());
  common::StringWriter output;
  SessionLogger logger(output, true);
  Configuration config;
  // The label rule accepts this key, so the build-info gauge is attempted, and the log below
  // expects the registry to refuse it.
  config.breadcrumbs = crumbs({"__job:1"});
  SessionMetrics metrics(registry);
  metrics.registerSessionMetrics(logger, config);
  const std::string& log = output.text();
  EXPECT_NE(log.find("[tavo-session] Unable to register Prometheus contentInfo collector: "), std::string::npos)
      << log;
  EXPECT_NE(log.find("[tavo-session] Unable to register Prometheus pingCount collector: "), std::string::npos)
      << log;
  // The last-ping gauge registered normally, so its role name never reaches the log.
  EXPECT_EQ(log.find("lastPing"), std::string::npos);
  EXPECT_EQ(log.find("timeStarted"), std::string::npos) << "no -t, nothing to register";

  metrics.pingCount().inc();  // still counts, only not published
  EXPECT_EQ(metrics.pingCount().value(), 1);
  std::string scraped = text(*registry);
  EXPECT_EQ(scraped.find("build_info"), std::string::npos);
  // The ping_count series at 0 is the other owner's gauge, not our counter, which is at 1.
  EXPECT_NE(scraped.find("brevit_content_ping_count 0\n"), std::string::npos) << "the other owner's gauge";
  metrics.unregisterAll();
  EXPECT_NE(text(*registry).find("brevit_content_ping_count 0\n"), std::string::npos)
      << "unregistering leaves what it did not register";
}

}  // namespace
}  // namespace tavo_session
