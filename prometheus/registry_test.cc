/*
 * Exercises the registry through its public interface: name joining, refusals at registration,
 * names shared across constant label values, reusing a name after unregistering, the order of
 * gathered families and series, gather errors for inconsistent collections, and concurrent use.
 * Gauge, Counter and CounterVec cover the well-behaved paths. ScriptedCollector and a local
 * collector that describes nothing produce scrapes those metrics cannot. Each test builds its own
 * Registry.
 */
#include "prometheus/registry.h"

#include <gtest/gtest.h>

#include <thread>

namespace prometheus {
namespace {

// Namespace and subsystem stay empty, so the full metric name is just `name`. Help defaults to
// "help", so two calls with the same name agree on help unless a test passes another.
MetricOptions options(std::string name, std::string help = "help",
                      std::map<std::string, std::string> constLabels = {}) {
  return MetricOptions{.nameSpace = "",
                       .subsystem = "",
                       .name = std::move(name),
                       .help = std::move(help),
                       .constLabels = std::move(constLabels)};
}

// A collector that reports whatever the test tells it to, to produce
// inconsistent scrapes that the ready-made metrics never produce.
class ScriptedCollector final : public Collector {
 public:
  // The descriptor vector never changes after construction, so the pointers that describe and
  // collect hand out stay valid for the collector's life.
  explicit ScriptedCollector(std::vector<Descriptor> descriptors)
      : descriptors_(std::move(descriptors)) {}
  std::vector<const Descriptor*> describe() const override {
    std::vector<const Descriptor*> out;
    for (const auto& d : descriptors_) out.push_back(&d);
    return out;
  }
  common::Status collect(std::vector<CollectedValue>& out) const override {
    // A set failure is returned before any value is reported, so the gather sees only the error
    // text.
    if (failure) return common::Error(*failure);
    // Each scripted entry picks a descriptor by its index in the constructor's vector and reports
    // the given label values and value without any check.
    for (const auto& [index, labels, value] : values)
      out.push_back({&descriptors_[index], labels, value});
    return {};
  }
  std::vector<std::tuple<std::size_t, std::vector<std::string>, double>> values;
  std::optional<std::string> failure;

 private:
  std::vector<Descriptor> descriptors_;
};

TEST(BuildFullName, JoinsTheNonEmptyParts) {
  EXPECT_EQ(buildFullName("brevit", "content", "ping_count"), "brevit_content_ping_count");
  EXPECT_EQ(buildFullName("child", "", "process_open_fds"), "child_process_open_fds");
  EXPECT_EQ(buildFullName("", "", "x"), "x");
  // An empty metric name gives an empty full name, even when namespace and subsystem are set.
  EXPECT_EQ(buildFullName("a", "b", ""), "");
}

// One refused registration: `make` builds a fresh collector, and `messagePart` must appear
// somewhere in the refusal message.
struct RefusalCase {
  const char* what;
  std::function<std::shared_ptr<Collector>()> make;
  const char* messagePart;
};

TEST(Registry, RefusesInvalidAndConflictingRegistrations) {
  const RefusalCase cases[] = {
      {"metric name starting with a digit", [] { return std::make_shared<Gauge>(options("1abc")); },
       "not a valid metric name"},
      {"metric name with a dash", [] { return std::make_shared<Gauge>(options("a-b")); },
       "not a valid metric name"},
      {"reserved label name",
       [] {
         return std::make_shared<Gauge>(options("g", "h", {{"__x", "1"}}));
       },
       "reserved"},
      {"label name with a dot",
       [] {
         return std::make_shared<Gauge>(options("g", "h", {{"a.b", "1"}}));
       },
       "not a valid label name"},
      {"label value not UTF-8",
       [] {
         return std::make_shared<Gauge>(options("g", "h", {{"job", "\xff"}}));
       },
       "not valid UTF-8"},
      {"overlong UTF-8 label value",
       [] {
         // The two bytes have the shape of a lead byte followed by a continuation byte, so a check
         // of byte shapes alone would pass them; the overlong form must still be refused.
         return std::make_shared<Gauge>(options("g", "h", {{"job", "\xc0\xaf"}}));
       },
       "not valid UTF-8"},
      {"same series as the registered gauge",
       [] { return std::make_shared<Gauge>(options("taken")); }, "already registered"},
      {"same name, other help",
       [] {
         return std::make_shared<Gauge>(options("labelled", "other", {{"k", "2"}}));
       },
       "different help"},
      {"same name, other label names",
       [] {
         // Here the label names differ, and in the next case the kind differs, yet both expect the
         // text "different help" in the refusal, the same as a help mismatch.
         return std::make_shared<Gauge>(options("labelled", "help", {{"j", "1"}}));
       },
       "different help"},
      {"same name, other kind",
       [] {
         return std::make_shared<Counter>(options("labelled", "help", {{"k", "3"}}));
       },
       "different help"},
      {"variable label repeats a constant one",
       [] {
         // The variable label "code" repeats the constant one, so each series would carry that
         // label name twice.
         return std::make_shared<CounterVec>(options("vec", "h", {{"code", "1"}}),
                                             std::vector<std::string>{"code"});
       },
       "duplicate label name"},
  };
  Registry registry;
  // The "taken" and "labelled" cases collide with these two registrations; every case runs in
  // order against this same registry.
  ASSERT_TRUE(registry.registerCollector(std::make_shared<Gauge>(options("taken"))).ok());
  ASSERT_TRUE(
      registry.registerCollector(std::make_shared<Gauge>(options("labelled", "help", {{"k", "1"}})))
          .ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto status = registry.registerCollector(c.make());
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message().find(c.messagePart), std::string::npos)
        << status.error().message();
  }
  // None of the refusals left anything behind.
  auto families = registry.gather();
  ASSERT_TRUE(families.ok());
  ASSERT_EQ(families->size(), 2u);
}

TEST(Registry, AcceptsSameNameWithOtherConstantLabelValues) {
  Registry registry;
  auto a = std::make_shared<Gauge>(options("g", "help", {{"k", "b"}}));
  // Both gauges describe "g" with equal help and label names, so they share one shape; only the
  // value of k differs, which makes them two series.
  auto b = std::make_shared<Gauge>(options("g", "help", {{"k", "a"}}));
  a->set(1);
  b->set(2);
  ASSERT_TRUE(registry.registerCollector(a).ok());
  ASSERT_TRUE(registry.registerCollector(b).ok());
  EXPECT_FALSE(registry.registerCollector(a).ok()) << "the same collector twice";
  auto families = registry.gather();
  ASSERT_TRUE(families.ok());
  ASSERT_EQ(families->size(), 1u);
  ASSERT_EQ((*families)[0].samples.size(), 2u);
  // Series are sorted by label values, so k=a from the second gauge comes first, carrying its
  // value 2.
  EXPECT_EQ((*families)[0].samples[0].labels, (std::vector<LabelPair>{{"k", "a"}}));
  EXPECT_EQ((*families)[0].samples[0].value, 2);
}

TEST(Registry, UnregisterFreesTheNameForAnotherShape) {
  Registry registry;
  auto first = std::make_shared<Gauge>(options("g", "first help"));
  ASSERT_TRUE(registry.registerCollector(first).ok());
  // Unregistering drops the only user of the name's shape, so the counter below may use "g" with
  // another help and kind. The second call returns false because nothing is left to remove.
  EXPECT_TRUE(registry.unregisterCollector(*first));
  EXPECT_FALSE(registry.unregisterCollector(*first));
  auto second = std::make_shared<Counter>(options("g", "second help"));
  ASSERT_TRUE(registry.registerCollector(second).ok());
  auto families = registry.gather();
  ASSERT_TRUE(families.ok());
  ASSERT_EQ(families->size(), 1u);
  EXPECT_EQ((*families)[0].help, "second help");
  EXPECT_EQ((*families)[0].type, MetricType::counter);
}

TEST(Registry, GathersFamiliesByNameAndSeriesByLabels) {
  Registry registry;
  auto vec = std::make_shared<CounterVec>(options("b_requests"), std::vector<std::string>{"code"});
  ASSERT_TRUE(vec->add({"500"}, 2).ok());
  ASSERT_TRUE(vec->add({"200"}, 1).ok());
  // Two values for one label name, and a negative delta, are both refused with an error;
  // Counter::add below drops a negative delta silently instead.
  EXPECT_FALSE(vec->add({"200", "extra"}, 1).ok());
  EXPECT_FALSE(vec->add({"200"}, -1).ok());
  // This vector is registered but never added to, so it has no series and its family is left out
  // of the gather.
  auto empty = std::make_shared<CounterVec>(options("a_empty"), std::vector<std::string>{"code"});
  auto z = std::make_shared<Gauge>(options("z_last"));
  auto a = std::make_shared<Counter>(options("a_first"));
  a->inc();
  a->add(-5);  // a counter never goes down
  // The counter ends at 1 + 2.5 = 3.5; the dropped -5 takes no part.
  a->add(2.5);
  for (auto c : std::vector<std::shared_ptr<Collector>>{z, vec, empty, a}) {
    ASSERT_TRUE(registry.registerCollector(c).ok());
  }
  auto families = registry.gather();
  ASSERT_TRUE(families.ok());
  ASSERT_EQ(families->size(), 3u) << "a family without series is left out";
  EXPECT_EQ((*families)[0].name, "a_first");
  EXPECT_EQ((*families)[0].samples[0].value, 3.5);
  EXPECT_EQ((*families)[1].name, "b_requests");
  ASSERT_EQ((*families)[1].samples.size(), 2u);
  // "200" sorts before "500" as a string, so the second series is the 500 one, with value 2.
  EXPECT_EQ((*families)[1].samples[0].labels[0].value, "200");
  EXPECT_EQ((*families)[1].samples[1].value, 2);
  EXPECT_EQ((*families)[2].name, "z_last");
}

TEST(Registry, GatherFailsOnInconsistentCollections) {
  // Descriptor 0 has no variable labels. Descriptor 1 has one, "x", so every value reported for it
  // needs exactly one label value.
  Descriptor plain{.fullName = "m",
                   .help = "h",
                   .type = MetricType::gauge,
                   .constLabels = {},
                   .variableLabels = {}};
  Descriptor labelled{.fullName = "v",
                      .help = "h",
                      .type = MetricType::gauge,
                      .constLabels = {},
                      .variableLabels = {"x"}};
  struct Case {
    const char* what;
    std::function<void(ScriptedCollector&)> script;
    const char* messagePart;
  };
  const Case cases[] = {
      {"same series twice",
       [](ScriptedCollector& c) {
         c.values = {{0, {}, 1}, {0, {}, 2}};
       },
       "collected before"},
      {"label value not UTF-8",
       [](ScriptedCollector& c) {
         c.values = {{1, {"\xfe"}, 1}};
       },
       "not valid UTF-8"},
      {"wrong number of label values",
       [](ScriptedCollector& c) {
         // Descriptor 1 needs one label value, and none is given.
         c.values = {{1, {}, 1}};
       },
       "number of label"},
      {"collector error", [](ScriptedCollector& c) { c.failure = "disk on fire"; }, "disk on fire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh registry and collector, plus a well-behaved gauge beside them, to
    // show that one bad collector fails the whole gather.
    Registry registry;
    auto collector = std::make_shared<ScriptedCollector>(std::vector<Descriptor>{plain, labelled});
    ASSERT_TRUE(registry.registerCollector(std::make_shared<Gauge>(options("fine"))).ok());
    ASSERT_TRUE(registry.registerCollector(collector).ok());
    ASSERT_TRUE(registry.gather().ok()) << "nothing reported yet";
    c.script(*collector);
    auto families = registry.gather();
    ASSERT_FALSE(families.ok());
    EXPECT_NE(families.error().message().find(c.messagePart), std::string::npos)
        << families.error().message();
  }
}

TEST(Registry, ReportedButUndescribedMetricFailsTheGather) {
  Descriptor foreign{.fullName = "foreign",
                     .help = "h",
                     .type = MetricType::gauge,
                     .constLabels = {},
                     .variableLabels = {}};
  // It describes nothing, so registration has no descriptor to check or conflict with and
  // succeeds; yet it reports a value for a descriptor it never described.
  class Liar final : public Collector {
   public:
    explicit Liar(const Descriptor* d) : descriptor(d) {}
    std::vector<const Descriptor*> describe() const override { return {}; }
    common::Status collect(std::vector<CollectedValue>& out) const override {
      out.push_back({descriptor, {}, 1});
      return {};
    }
    const Descriptor* descriptor;
  };
  Registry registry;
  ASSERT_TRUE(registry.registerCollector(std::make_shared<Liar>(&foreign)).ok());
  auto families = registry.gather();
  ASSERT_FALSE(families.ok());
  EXPECT_NE(families.error().message().find("not described"), std::string::npos);
}

TEST(Registry, ConcurrentUpdatesScrapesAndRegistrationsAgree) {
  auto registry = std::make_shared<Registry>();
  auto counter = std::make_shared<Counter>(options("pings"));
  auto gauge = std::make_shared<Gauge>(options("last"));
  ASSERT_TRUE(registry->registerCollector(counter).ok());
  ASSERT_TRUE(registry->registerCollector(gauge).ok());
  // Four threads of 5000 increments each must give exactly 20000, despite the relaxed ordering,
  // because every increment is an atomic add.
  constexpr int kThreads = 4, kPerThread = 5000;
  std::vector<std::jthread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        counter->inc();
        gauge->set(t);
      }
    });
  }
  // Registers and unregisters a new "churn" gauge 200 times while gathers run; each registration
  // succeeding shows that the previous unregister released the series.
  workers.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      auto extra = std::make_shared<Gauge>(options("churn"));
      ASSERT_TRUE(registry->registerCollector(extra).ok());
      registry->unregisterCollector(*extra);
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(registry->gather().ok());
  // Destroying the jthreads joins them, so every increment has finished before the total is read.
  workers.clear();
  EXPECT_EQ(counter->value(), kThreads * kPerThread);
}

}  // namespace
}  // namespace prometheus
