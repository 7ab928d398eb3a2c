// Durations at the edge of what the session can hold: -i and -f are whole
// seconds up to 2^63 - 1 and are held in nanoseconds, so deadlines and sums
// built on them reach past the 64-bit range. A limit of centuries must mean
// never: no idle cancellation, a ping expiry in the far future, one usage
// sample and then quiet. All sessions of a table run side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/test_client.h"
#include "tavo-session/tests/running_session.h"

namespace {

using namespace std::chrono_literals;
using http_test::Connection;
using tavo_session::process_test::RunningSession;

const std::string kProbe = CHILD_PROBE_BINARY;

std::int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A session whose child ends by itself with status 3 after three seconds:
// long enough that every session of a table, started one after another, is
// still pinged while its child runs, even in a slow sanitized build.
std::unique_ptr<RunningSession> startSession(const std::string& option, const std::string& value) {
  return std::make_unique<RunningSession>(RunningSession::Options{
      .args = {"-v", "-a", "127.0.0.1:0", option, value, kProbe, "--sleep", "3", "--exit", "3"}});
}

TEST(ExtremeDurations, IdleLimitOfCenturiesNeverExpires) {
  struct Case {
    const char* idle;
    std::int64_t heldSeconds;  // whole seconds of the limit as the session holds it
  };
  const Case cases[] = {
      // The largest -i; held as the longest span of nanoseconds.
      {"9223372036854775807", 9'223'372'036},
      // The largest whole seconds that nanoseconds hold: the watcher's
      // deadline lies beyond the steady clock.
      {"9223372036", 9'223'372'036},
      // The expiry in nanoseconds since the epoch would overflow.
      {"7500000000", 7'500'000'000},
      // Just below that overflow.
      {"7000000000", 7'000'000'000},
  };
  std::vector<std::unique_ptr<RunningSession>> sessions;
  for (const Case& c : cases) sessions.push_back(startSession("-i", c.idle));
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const Case& c = cases[i];
    RunningSession& session = *sessions[i];
    SCOPED_TRACE(std::string("-i ") + c.idle);
    Connection client(session.port());
    const std::int64_t before = unixSeconds();
    const http_test::Response answer = client.request("GET", "/ping");
    const std::int64_t after = unixSeconds();
    ASSERT_EQ(answer.status, 200u) << answer.body << session.err();
    const auto record = nlohmann::json::parse(answer.body);
    const std::int64_t expiry = record["child_process_idle_expiry_time_seconds"];
    EXPECT_GE(expiry, before + c.heldSeconds);
    EXPECT_LE(expiry, after + c.heldSeconds + 1);
  }
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    SCOPED_TRACE(std::string("-i ") + cases[i].idle);
    RunningSession& session = *sessions[i];
    EXPECT_EQ(session.waitForExit(10s), 3) << session.err();
    EXPECT_EQ(session.count("Canceling subprocess"), 0) << session.err();
  }
}

TEST(ExtremeDurations, SamplingIntervalOfCenturiesSamplesOnce) {
  const char* const cases[] = {
      "9223372036854775807",  // the largest -f
      "9223372036",           // the next tick lies beyond the steady clock
      "9000000000",           // just below that
  };
  std::vector<std::unique_ptr<RunningSession>> sessions;
  for (const char* frequency : cases) sessions.push_back(startSession("-f", frequency));
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    SCOPED_TRACE(std::string("-f ") + cases[i]);
    RunningSession& session = *sessions[i];
    EXPECT_EQ(session.waitForExit(10s), 3) << session.err();
    // The first sample at once, then nothing for the rest of the session.
    EXPECT_EQ(session.count("] Obtaining process metrics ...\n"), 1);
    EXPECT_EQ(session.count("] Current process metrics: {StartTimeSeconds:"), 1);
    EXPECT_EQ(session.count("Unable to obtain process metrics"), 0);
  }
}

}  // namespace
