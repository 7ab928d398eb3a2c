// The session's /metrics endpoint seen from outside: the built tavo-session
// runs as a process and real clients scrape it; the answers are checked with
// promtool, gzip, zstd and the MetricFamily messages.

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/test_client.h"
#include "prometheus/metrics.pb.h"
#include "tavo-session/tests/running_session.h"
#include "tests/support/scratch_directory.h"

namespace {

using namespace std::chrono_literals;
using http_test::Connection;
using tavo_session::process_test::RunningSession;

// Wall-clock seconds since the Unix epoch, as a fraction, so they compare directly with the time
// gauges in a scrape.
double unixSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One tavo-session with -v listening on a free port, running `sleep 30`;
// ended with SIGTERM, killed if that fails.
RunningSession::Options scraped(std::vector<std::string> options) {
  // Port 0 lets the system choose a free port; the caller's options come after the listening
  // address and before the command, so they stay ahead of the command line.
  std::vector<std::string> args{"-v", "-a", "127.0.0.1:0"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"sleep", "30"});
  return {.args = std::move(args), .end = RunningSession::End::terminate, .failOnSanitizerReport = true};
}

// The child's metrics appear once the run has registered them, right after
// the child has started.
void waitForChildMetrics(Connection& client) {
  // 250 attempts at 20 ms each bound the wait at about five seconds; each attempt is a full scrape
  // searched anywhere in its body for the family's name.
  for (int attempt = 0; attempt < 250; ++attempt) {
    if (client.request("GET", "/metrics").body.find("brevit_content_started") != std::string::npos) return;
    std::this_thread::sleep_for(20ms);
  }
  // FAIL() is fatal only in this helper: it returns from here, and the calling test goes on and
  // fails at its next check.
  FAIL() << "the child's metrics never appeared";
}

// Runs `command` (a shell command line) with `input` on its standard input;
// returns its standard output and exit status.
std::pair<std::string, int> pipeThrough(const std::string& command, const std::string& input) {
  // mkstemp rewrites the XXXXXX in place, so the template must be a writable array; the input goes
  // through a file because popen opened with "r" can only read the command's output.
  char path[] = "/tmp/metrics-test-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::close(fd);
  std::ofstream(path, std::ios::binary) << input;
  // Standard error is merged in, so promtool's complaints and a decompressor's errors come back in
  // the returned text.
  FILE* pipe = ::popen((command + " < " + path + " 2>&1").c_str(), "r");
  std::string out;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  int status = ::pclose(pipe);
  ::unlink(path);
  // pclose gives a wait status; a shell that did not exit normally, for example one ended by a
  // signal, is reported as -1.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The value written for one series (name and labels exactly as in the text).
std::string valueOf(const std::string& body, const std::string& series) {
  // The leading newline lets the first line match the same "\n<series> " pattern as the rest, and
  // the trailing space keeps "a" from matching "a_b" or "a{...}". For example, body "a 1\nb 2\n"
  // and series "b" give at = 4, start = 7, value "2".
  std::string text = "\n" + body;
  std::size_t at = text.find("\n" + series + " ");
  // "(absent)" can never be a sample value, so tests compare against it to check that a series is
  // missing.
  if (at == std::string::npos) return "(absent)";
  std::size_t start = at + series.size() + 2;
  // With no newline after the value, find gives npos and substr takes the rest of the text.
  return text.substr(start, text.find('\n', start) - start);
}

TEST(SessionMetrics, TextScrapeCarriesEverySessionMetricAndPassesPromtool) {
  // "bad.key" has a dot and is refused with a log line (checked below), while "-t" becomes
  // brevit_content_requested in Unix seconds.
  RunningSession session(scraped({"-b", "job-key:abc", "-b", "bundle-id:42", "-b", "bad.key:x", "-t", "2024-05-06T07:08:09.25"}));
  Connection client(session.port());
  waitForChildMetrics(client);
  http_test::Response answer = client.request("GET", "/metrics");
  ASSERT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.header("content-type"), "text/plain; version=0.0.4; charset=utf-8; escaping=values");
  EXPECT_EQ(answer.header("content-encoding"), "");
  const std::string& body = answer.body;

  // The hyphens in the breadcrumb keys become underscores, the labels come sorted by name, and the
  // refused "bad.key" is not among them.
  EXPECT_EQ(valueOf(body, "brevit_content_build_info{bundle_id=\"42\",job_key=\"abc\"}"), "1") << body;
  EXPECT_EQ(valueOf(body, "brevit_content_requested"), "1.71497928925e+09");
  // No ping has been made yet, so both the count and the time of the last ping are 0.
  EXPECT_EQ(valueOf(body, "brevit_content_ping_count"), "0");
  EXPECT_EQ(valueOf(body, "brevit_content_last_ping"), "0");
  // The 30-second margin covers the time from the start to this scrape.
  EXPECT_NEAR(std::stod(valueOf(body, "brevit_content_started")), unixSeconds(), 30);
  EXPECT_NEAR(std::stod(valueOf(body, "child_process_start_time_seconds")), unixSeconds(), 30);
  // Standard input, output and error alone make three open descriptors.
  EXPECT_GE(std::stod(valueOf(body, "child_process_open_fds")), 3);
  for (const char* name : {"child_process_cpu_seconds_total", "child_process_virtual_memory_bytes",
                           "child_process_resident_memory_bytes", "child_process_max_fds",
                           "child_process_network_receive_bytes_total",
                           "child_process_network_transmit_bytes_total"}) {
    EXPECT_NE(valueOf(body, name), "(absent)") << name;
  }
  // The child inherits our address-space limit.
  rlimit limit{};
  ::getrlimit(RLIMIT_AS, &limit);
  // An unlimited limit is RLIM_INFINITY, 2^64 - 1, which is written as a double; a finite limit is
  // written as a whole number.
  EXPECT_EQ(valueOf(body, "child_process_virtual_memory_max_bytes"),
            limit.rlim_cur == RLIM_INFINITY ? "1.8446744073709552e+19" : std::to_string(limit.rlim_cur));
  EXPECT_NE(valueOf(body, "promhttp_metric_handler_requests_total{code=\"200\"}"), "(absent)");
  EXPECT_EQ(valueOf(body, "promhttp_metric_handler_requests_total{code=\"503\"}"), "0");
  // The scrape being answered counts itself as in flight.
  EXPECT_EQ(valueOf(body, "promhttp_metric_handler_requests_in_flight"), "1");

  // Families come in name order.
  std::vector<std::string> names;
  std::istringstream bodyLines(body);
  for (std::string line; std::getline(bodyLines, line);) {
    // A "# TYPE <name> <type>" line yields the name between offset 7 and the next space. With -t
    // and breadcrumbs there are 16 families, one more than in the protobuf test below, which has
    // no -t.
    if (line.starts_with("# TYPE ")) names.push_back(line.substr(7, line.find(' ', 7) - 7));
  }
  EXPECT_EQ(names.size(), 16u) << body;
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  // The invalid breadcrumb is only logged; the session and its other metrics go on.
  EXPECT_TRUE(session.waitForText("Invalid metric label for breadcrumb key bad.key with value: x")) << session.err();

  // promtool parses the text; its only complaints are the lint rules that
  // the counter's fixed name breaks ("_total" suffix, "_count" suffix).
  auto [report, status] = pipeThrough("promtool check metrics", body);
  EXPECT_TRUE(status == 0 || status == 3) << report;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    // Past blank lines, every line of the report must be about the ping counter and nothing else.
    if (line.empty()) continue;
    EXPECT_TRUE(line.starts_with("brevit_content_ping_count ")) << "promtool: " << line;
  }
}

TEST(SessionMetrics, PingsShowUpInTheNextScrape) {
  RunningSession session(scraped({}));
  Connection client(session.port());
  // before and after bracket the two pings; the 0.001 margin below allows for rounding of the
  // written seconds.
  double before = unixSeconds();
  ASSERT_EQ(client.request("GET", "/ping").status, 200u);
  ASSERT_EQ(client.request("POST", "/ping").status, 200u);
  double after = unixSeconds();
  // Every method is a scrape; the body of the request is not looked at.
  http_test::Response answer = client.request("POST", "/metrics", "", "ignored=1");
  ASSERT_EQ(answer.status, 200u);
  EXPECT_EQ(valueOf(answer.body, "brevit_content_ping_count"), "2");
  double lastPing = std::stod(valueOf(answer.body, "brevit_content_last_ping"));
  EXPECT_GE(lastPing, before - 0.001);
  EXPECT_LE(lastPing, after + 0.001);
  // Without -b no build_info family is written at all, and without -t no requested time.
  EXPECT_EQ(valueOf(answer.body, "brevit_content_build_info"), "(absent)") << "no breadcrumbs";
  EXPECT_EQ(valueOf(answer.body, "brevit_content_requested"), "(absent)") << "no -t";
}

TEST(SessionMetrics, CompressedAnswersDecompressWithTheStandardTools) {
  RunningSession session(scraped({"-b", "job-key:abc"}));
  Connection client(session.port());
  waitForChildMetrics(client);
  struct Case {
    const char* acceptEncoding;
    const char* contentEncoding;
    const char* decompress;
  };
  // Cases, in order: plain gzip; zstd wins because it keeps the default weight of 1 against gzip's
  // 0.5; only unsupported codings, so the answer is uncompressed; a malformed weight, so the
  // answer is also uncompressed. cat stands in as the "decompressor" for an uncompressed answer so
  // that the same checks apply.
  const Case cases[] = {
      {"gzip", "gzip", "gzip -dc"},
      {"gzip;q=0.5, zstd", "zstd", "zstd -dc"},
      {"deflate, br", "", "cat"},
      {"gzip;q=nonsense", "", "cat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acceptEncoding);
    http_test::Response answer =
        client.request("GET", "/metrics", std::string("Accept-Encoding: ") + c.acceptEncoding + "\r\n");
    ASSERT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("content-encoding"), c.contentEncoding);
    auto [text, status] = pipeThrough(c.decompress, answer.body);
    EXPECT_EQ(status, 0) << text;
    EXPECT_EQ(valueOf(text, "brevit_content_build_info{job_key=\"abc\"}"), "1") << text;
    EXPECT_NE(valueOf(text, "child_process_open_fds"), "(absent)");
  }
}

TEST(SessionMetrics, DelimitedProtobufAnswerParsesIntoMetricFamilies) {
  RunningSession session(scraped({"-b", "job-key:abc"}));
  Connection client(session.port());
  waitForChildMetrics(client);
  // Protobuf is weighted 0.7 against 0.3 for text, so the delimited format is chosen, and gzip is
  // applied on top of it.
  http_test::Response answer = client.request(
      "GET", "/metrics",
      "Accept: application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,"
      "text/plain;version=0.0.4;q=0.3,*/*;q=0.1\r\nAccept-Encoding: gzip\r\n");
  ASSERT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.header("content-type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; "
            "escaping=values");
  ASSERT_EQ(answer.header("content-encoding"), "gzip");
  auto [bytes, status] = pipeThrough("gzip -dc", answer.body);
  ASSERT_EQ(status, 0);

  // ArrayInputStream takes an int size, hence the cast.
  google::protobuf::io::ArrayInputStream stream(bytes.data(), static_cast<int>(bytes.size()));
  std::vector<io::prometheus::client::MetricFamily> families;
  for (;;) {
    io::prometheus::client::MetricFamily family;
    bool cleanEof = false;
    // Parsing fails at the end of the stream too; cleanEof tells an end exactly at a message
    // boundary apart from truncated or undecodable bytes.
    if (!google::protobuf::util::ParseDelimitedFromZeroCopyStream(&family, &stream, &cleanEof)) {
      ASSERT_TRUE(cleanEof) << "undecodable bytes after " << families.size() << " families";
      break;
    }
    families.push_back(family);
  }
  // Here 15 families, against 16 in the text scrape, which also had -t.
  ASSERT_EQ(families.size(), 15u) << "no -t, so no requested time";
  EXPECT_TRUE(std::is_sorted(families.begin(), families.end(),
                             [](const auto& a, const auto& b) { return a.name() < b.name(); }));
  // Because the families are sorted by name, build_info is the first one.
  const auto& info = families[0];
  EXPECT_EQ(info.name(), "brevit_content_build_info");
  EXPECT_EQ(info.help(), "Build information showing labels that describe this job. Value will always be 1.");
  EXPECT_EQ(info.type(), io::prometheus::client::GAUGE);
  ASSERT_EQ(info.metric_size(), 1);
  EXPECT_EQ(info.metric(0).label(0).name(), "job_key");
  EXPECT_EQ(info.metric(0).label(0).value(), "abc");
  EXPECT_EQ(info.metric(0).gauge().value(), 1);
  for (const auto& family : families) {
    if (family.name() == "promhttp_metric_handler_requests_total") {
      EXPECT_EQ(family.type(), io::prometheus::client::COUNTER);
      // One series for each status code of the handler.
      EXPECT_EQ(family.metric_size(), 3);
    }
  }
}

TEST(SessionMetrics, ReservedBreadcrumbLabelIsRefusedByTheRegistryAndLogged) {
  // Label names that begin with "__" are reserved in Prometheus, so the registry refuses the
  // build_info collector; the other families are still served.
  RunningSession session(scraped({"-b", "__job:1"}));
  Connection client(session.port());
  // A weight that is not a number makes the Accept header malformed.
  http_test::Response answer = client.request("GET", "/metrics", "Accept: text/plain;q=banana\r\n");
  ASSERT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.header("content-type"), "text/plain; version=0.0.4; charset=utf-8; escaping=values")
      << "a malformed Accept gives the text format";
  EXPECT_EQ(valueOf(answer.body, "brevit_content_ping_count"), "0");
  EXPECT_EQ(answer.body.find("brevit_content_build_info"), std::string::npos);
  EXPECT_TRUE(session.waitForText("Unable to register Prometheus contentInfo collector: ")) << session.err();
}

// The one child that the threads of `pid` have started and not reaped.
pid_t onlyChildOf(pid_t pid) {
  // /proc/<pid>/task/<tid>/children lists the children that each thread started, so every thread
  // is scanned; the result is -1 unless exactly one child is found.
  std::vector<pid_t> children;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream list(task.path() / "children");
    for (pid_t child; list >> child;) children.push_back(child);
  }
  return children.size() == 1 ? children[0] : -1;
}

// The child has been reaped, but its output still waits for a standard
// output that nobody reads, so the session and its /metrics go on. Then a
// stranger gets the child's PID: in a PID namespace of the session's own,
// whose next PID can be chosen. The stranger is no child of the session's.
TEST(SessionMetrics, NoChildFiguresOnceItsPidIsAStrangers) {
  // Root is needed for a new PID namespace and to write ns_last_pid.
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0 || ::access("/usr/bin/nsenter", X_OK) != 0) {
    GTEST_SKIP() << "needs root, unshare and nsenter";
  }
  const testsupport::ScratchDirectory scratch("reused-pid");
  const std::string go = scratch.path() + "/go";
  // Its output fills the small pipe of the session's standard output, then
  // it waits for the word to end.
  RunningSession session({.args = {"-v", "-a", "127.0.0.1:0", "/bin/sh", "-c",
                                   "seq 1 5000; while [ ! -e " + go + " ]; do sleep 0.02; done"},
                          .captureStdout = true,
                          .wrapper = {"/usr/bin/unshare", "--pid", "--mount-proc", "--kill-child"},
                          .pipeSize = 4096,
                          .stdoutPaused = true});
  Connection client(session.port());
  waitForChildMetrics(client);
  ASSERT_NE(valueOf(client.request("GET", "/metrics").body, "child_process_start_time_seconds"), "(absent)");
  // childPid is compared below with a PID read inside the namespace, so it is in the namespace's
  // numbering; childOnHost is the same process in the host's numbering.
  const pid_t child = session.childPid();
  const pid_t sessionOnHost = onlyChildOf(session.pid());
  ASSERT_GT(sessionOnHost, 0);
  const pid_t childOnHost = onlyChildOf(sessionOnHost);
  ASSERT_GT(childOnHost, 0);

  // Creating the file ends the child's loop, and the child exits.
  std::ofstream(go).close();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // A zombie keeps its /proc entry, so the entry vanishing means the child has been reaped; the
  // check is polled every 2 ms for up to 5 s.
  while (::access(("/proc/" + std::to_string(childOnHost)).c_str(), F_OK) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_NE(::access(("/proc/" + std::to_string(childOnHost)).c_str(), F_OK), 0) << "the child was not reaped";

  // The next PID of the namespace is the child's; the stranger ends with
  // the namespace, when the session does.
  const std::string stranger = "/usr/bin/nsenter -t " + std::to_string(sessionOnHost) +
                               " -p -m /bin/sh -c 'echo " + std::to_string(child - 1) +
                               " > /proc/sys/kernel/ns_last_pid; sleep 30 & echo $!; wait'";
  FILE* strangerOutput = ::popen(stranger.c_str(), "r");
  ASSERT_NE(strangerOutput, nullptr);
  int strangerPid = -1;
  ASSERT_EQ(std::fscanf(strangerOutput, "%d", &strangerPid), 1);
  ASSERT_EQ(strangerPid, child) << "the namespace handed out another PID";

  // If the session still reported a process under the old PID, it would be the stranger's, so no
  // child_process_ series may appear at the start of any line.
  const std::string body = client.request("GET", "/metrics").body;
  EXPECT_EQ(body.find("\nchild_process_"), std::string::npos) << body;
  EXPECT_NE(valueOf(body, "brevit_content_started"), "(absent)") << "the session's own stay";

  // The session's standard output is read again, so its blocked writes finish and it can exit;
  // only then, with the namespace gone and the stranger with it, can pclose return promptly.
  session.resume(false);
  EXPECT_EQ(session.waitForExit(20s), 0) << session.err();
  ::pclose(strangerOutput);
}

}  // namespace
