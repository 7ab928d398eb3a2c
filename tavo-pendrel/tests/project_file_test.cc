// The rewritten project file keeps its meaning to a YAML 1.1 reader: each
// awkward project file (the seeds of the project-file fuzz target) goes
// through the driver and the render-tool stand-in, and PyYAML reads the
// rewritten _pendrel.yml as the original with only project.output-dir added.
#include <gtest/gtest.h>

#include <string>

#include "tavo-pendrel/tests/driver_harness.h"
#include "yaml/testing/canonical_tree.h"

namespace {

using driver_harness::readFile;
using driver_harness::Workspace;

// A canonical tree (see yaml/testing/canonical_tree.h) with
// project.output-dir set as the driver sets it.
nlohmann::json withOutputDir(nlohmann::json tree, const std::string& outputDir) {
  // A document that reads as null (["n"]) becomes an empty mapping, so that a project key can be
  // added to it like to any other file.
  if (tree == nlohmann::json::array({"n"})) tree = nlohmann::json::array({"m", nlohmann::json::array()});
  const nlohmann::json projectKey = nlohmann::json::array({"s", "project"});
  const nlohmann::json outputDirKey = nlohmann::json::array({"s", "output-dir"});
  const nlohmann::json value = nlohmann::json::array({"s", outputDir});
  // tree[1] holds the top mapping's key/value pairs, each as [key, value], with a string key
  // written as ["s", text].
  for (auto& pair : tree[1]) {
    if (pair[0] != projectKey) continue;
    // The project value is taken to be a mapping ["m", pairs], so its pairs are at pair[1][1].
    for (auto& entry : pair[1][1]) {
      // An output-dir already stated is replaced where it stands, keeping its place among the
      // other pairs.
      if (entry[0] == outputDirKey) {
        entry[1] = value;
        return tree;
      }
    }
    // Otherwise output-dir is appended as the last pair of the existing project mapping.
    pair[1][1].push_back(nlohmann::json::array({outputDirKey, value}));
    return tree;
  }
  // Without any project key, a new project mapping holding only output-dir is appended after the
  // original top-level pairs.
  nlohmann::json project = nlohmann::json::array({"m", nlohmann::json::array({nlohmann::json::array({outputDirKey, value})})});
  tree[1].push_back(nlohmann::json::array({projectKey, project}));
  return tree;
}

class AwkwardProjectFile : public testing::TestWithParam<const char*> {};

TEST_P(AwkwardProjectFile, KeepsItsMeaningThroughTheRewrite) {
  const std::string original = readFile(std::string(YAML_SEEDS_DIR) + "/" + GetParam());
  ASSERT_FALSE(original.empty());
  Workspace workspace;
  workspace.write("a.md", "# A\n");
  workspace.write("_pendrel.yml", original);
  auto outcome = workspace.runDriver({});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(workspace.calls(), (std::vector<std::string>{"inspect", "inspect", "render"}));
  EXPECT_EQ(readFile(workspace.inProject("_pendrel.yml.orig")), original);

  auto before = yaml::testing::readWithPyYaml({workspace.inProject("_pendrel.yml.orig")}, yaml::testing::Rules::stated);
  ASSERT_TRUE(before.ok()) << before.error().message();
  auto after = yaml::testing::readWithPyYaml({workspace.inProject("_pendrel.yml")});
  ASSERT_TRUE(after.ok()) << after.error().message();
  // The original must itself read as YAML; an "error" node means the seed tests nothing.
  ASSERT_NE((*before)[0][0], "error") << (*before)[0];
  // The expected tree is the original with output-dir set to "_output", the value the driver
  // writes when no output is given.
  EXPECT_TRUE(yaml::testing::sameTree((*after)[0], withOutputDir((*before)[0], "_output")))
      << "rewritten:\n" << readFile(workspace.inProject("_pendrel.yml")) << "\nread as\n" << (*after)[0]
      << "\noriginal read as\n" << (*before)[0];
}

INSTANTIATE_TEST_SUITE_P(Seeds, AwkwardProjectFile,
                         testing::Values("merge-keys", "yaml11-numbers", "big-integers", "block-chomping",
                                         "quoted-trailing-breaks", "non-ascii-keys", "deep-nesting-1000", "binary",
                                         "times", "booleans-and-nulls"),
                         [](const testing::TestParamInfo<const char*>& seed) {
                           // Test names allow only letters, digits and underscores, so
                           // "merge-keys" becomes "merge_keys".
                           std::string name;
                           for (const char* c = seed.param; *c; ++c) name.push_back(*c == '-' ? '_' : *c);
                           return name;
                         });

}  // namespace
