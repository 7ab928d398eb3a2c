#include "tavo-pendrel/project.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tavo-pendrel/test_directory.h"
#include "tests/support/scratch_directory.h"
#include "yaml/testing/canonical_tree.h"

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
      // The standard mapping tag is no tag of its own.
      {"!!map {project: !!map {type: site}}\n", "o", {}, "project:\n  output-dir: o\n  type: site\n"},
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
      // Sets drop the values put into them; other tags make the mapping
      // something of an application's own.
      {"!!set {project, book}\n", "unexpected top-level YAML structure: not a map"},
      {"--- !local\nproject: {}\n", "unexpected top-level YAML structure: not a map"},
      {"project: !!set {type, book}\n", "unexpected YAML project structure: not a map"},
      {"project: !!set\n  ? type\n  ? book\n", "unexpected YAML project structure: not a map"},
      {"project: !local {output-dir: x}\n", "unexpected YAML project structure: not a map"},
      {"project: !<tag:example.com,2000:app> {}\n", "unexpected YAML project structure: not a map"},
  };
  for (const auto& c : cases) {
    auto tree = parseYaml(c.before);
    ASSERT_TRUE(tree.ok());
    auto updated = updateProjectConfiguration(std::move(tree).value(), "_output", {});
    ASSERT_FALSE(updated.ok()) << c.before;
    EXPECT_EQ(updated.error().message(), c.message);
  }
}

// Every seed of the project-file fuzz target, each holding an awkward case,
// through the driver's own path. Our reader must read each file that it
// loads as an independent YAML 1.1 reader does (PyYAML with the same scalar
// rules), and the written file, read by plain PyYAML, must give the updated
// tree; written again it must give the same bytes. Seeds that we refuse
// (expansion bombs among them) are not given to PyYAML, which would expand
// them without a limit, nor are those that expand to more than 1 MiB,
// which its canonical form takes minutes to print.
TEST(ProjectFileRoundTrip, SeedsKeepTheirMeaningThroughPyYaml) {
  using yaml::testing::canonical;
  using yaml::testing::sameTree;
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(YAML_SEEDS_DIR)) seeds.push_back(entry.path());
  std::sort(seeds.begin(), seeds.end());
  ASSERT_GE(seeds.size(), 20u);
  std::vector<std::string> loadedSeeds;
  std::vector<YamlNode> loadedTrees;
  for (const std::string& seed : seeds) {
    auto tree = loadYaml(seed);
    if (!tree) continue;
    yaml::ParseCost cost;
    ASSERT_TRUE(parseYaml(readFile(seed), &cost).ok());
    if (cost.writtenBytes > (1u << 20)) continue;
    loadedSeeds.push_back(seed);
    loadedTrees.push_back(std::move(tree).value());
  }
  EXPECT_GE(loadedSeeds.size(), 15u);
  auto stated = yaml::testing::readWithPyYaml(loadedSeeds, yaml::testing::Rules::stated);
  ASSERT_TRUE(stated.ok()) << stated.error().message();

  const testsupport::ScratchDirectory directory("project-round-trip");
  std::vector<std::string> written;
  std::vector<YamlNode> updatedTrees;
  for (std::size_t i = 0; i < loadedSeeds.size(); ++i) {
    SCOPED_TRACE(loadedSeeds[i]);
    const YamlNode& tree = loadedTrees[i];
    EXPECT_TRUE(sameTree(canonical(tree), (*stated)[i])) << "we read:\n"
                                                         << canonical(tree) << "\nPyYAML read:\n" << (*stated)[i];
    auto updated = updateProjectConfiguration(tree, "_output", {"index.qmd"});
    if (!updated) continue;
    const std::string text = writeYaml(*updated);
    auto again = parseYaml(text);
    ASSERT_TRUE(again.ok()) << again.error().message() << "\n" << text;
    EXPECT_EQ(writeYaml(*again), text);
    written.push_back(directory.write(std::to_string(i) + ".yml", text));
    updatedTrees.push_back(std::move(updated).value());
  }
  auto back = yaml::testing::readWithPyYaml(written);
  ASSERT_TRUE(back.ok()) << back.error().message();
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_TRUE(sameTree((*back)[i], canonical(updatedTrees[i])))
        << "PyYAML read " << written[i] << " as\n" << (*back)[i] << "\nwe wrote\n" << canonical(updatedTrees[i]);
  }
}

}  // namespace
}  // namespace pendrel
