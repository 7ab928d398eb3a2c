#include "tavo-pendrel/project.h"

#include <gtest/gtest.h>

#include "yaml/reader.h"
#include "yaml/writer.h"

namespace pendrel {
namespace {

using yaml::parseYaml;
using yaml::writeYaml;

TEST(UpdateProjectConfiguration, SetsAndRemovesKeysAndKeepsTheRest) {
  struct Case {
    const char* before;
    std::string outputDir;
    std::vector<std::string> render;
    const char* after;
  };
  const Case cases[] = {
      {"", "_output", {}, "project:\n  output-dir: _output\n"},
      {"", "", {}, "project: {}\n"},
      {"", "", {"a.md"}, "project:\n  render:\n  - a.md\n"},
      {"project:\n  output-dir: old\n  type: site\n", "", {}, "project:\n  type: site\n"},
      {"project:\n  render: [x.md, y.md]\n", "_output", {}, "project:\n  output-dir: _output\n  render:\n  - x.md\n  - y.md\n"},
      {"project:\n  render: [x.md]\n", "_output", {"a b.md"}, "project:\n  output-dir: _output\n  render:\n  - a b.md\n"},
      {"project: {}\nother: {deep: [1, {k: v}]}\n", "out", {}, "other:\n  deep:\n  - 1\n  - k: v\nproject:\n  output-dir: out\n"},
      {"true: project\n1: one\n", "o", {}, "true: project\n1: one\nproject:\n  output-dir: o\n"},
  };
  for (const auto& c : cases) {
    auto tree = parseYaml(c.before);
    ASSERT_TRUE(tree.ok());
    auto updated = updateProjectConfiguration(std::move(tree).value(), c.outputDir, c.render);
    ASSERT_TRUE(updated.ok()) << c.before << ": " << updated.error().message();
    EXPECT_EQ(writeYaml(*updated), c.after) << c.before;
  }
}

TEST(UpdateProjectConfiguration, RefusesStructuresThatAreNotMappings) {
  struct Case {
    const char* before;
    const char* message;
  };
  const Case cases[] = {
      {"- a\n", "unexpected top-level YAML structure: not a map"},
      {"text\n", "unexpected top-level YAML structure: not a map"},
      {"12\n", "unexpected top-level YAML structure: not a map"},
      {"project:\n", "unexpected YAML project structure: not a map"},
      {"project: ~\n", "unexpected YAML project structure: not a map"},
      {"project: x\n", "unexpected YAML project structure: not a map"},
      {"project: [a]\n", "unexpected YAML project structure: not a map"},
  };
  for (const auto& c : cases) {
    auto tree = parseYaml(c.before);
    ASSERT_TRUE(tree.ok());
    auto updated = updateProjectConfiguration(std::move(tree).value(), "_output", {});
    ASSERT_FALSE(updated.ok()) << c.before;
    EXPECT_EQ(updated.error().message(), c.message);
  }
}

}  // namespace
}  // namespace pendrel
