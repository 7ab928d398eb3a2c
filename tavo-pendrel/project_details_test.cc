/*
 * Table-driven checks of decodeProjectDetails: one test decodes documents that must succeed and
 * compares both project fields, the other feeds documents that each must fail.
 */
#include "tavo-pendrel/project_details.h"

#include <gtest/gtest.h>

namespace pendrel {
namespace {

TEST(ProjectDetails, DecodesOutputDirAndRender) {
  struct Case {
    const char* json;
    std::string outputDir;
    std::vector<std::string> render;
  };
  // The cases cover exact and folded keys, a folded key after an exact one winning, null members
  // and null list elements, unrelated members left unread, a null document and whitespace around
  // the value.
  const Case cases[] = {
      {R"({"config":{"project":{"output-dir":"_site","render":["a.md","b.md"]}}})", "_site", {"a.md", "b.md"}},
      {R"({"Config":{"PROJECT":{"Output-Dir":"x"}}, "other": [1, {"y": null}]})", "x", {}},
      {R"({"config":{"project":{"output-dir":"exact","OUTPUT-DIR":"folded"}}})", "folded", {}},
      {R"({"config":{"project":{"output-dir":null,"render":null}}})", "", {}},
      {R"({"config":{"project":{"render":["a.md",null]}}})", "", {"a.md", ""}},
      {R"({"config":null})", "", {}},
      {R"({"files":["a"]})", "", {}},
      {"null", "", {}},
      {"  {\"config\":{\"project\":{\"output-dir\":\"_output\"}}}\n", "_output", {}},
  };
  for (const auto& c : cases) {
    auto details = decodeProjectDetails(c.json);
    // ASSERT rather than EXPECT, since the next lines dereference the result and must not run on
    // an error.
    ASSERT_TRUE(details.ok()) << c.json << ": " << details.error().message();
    EXPECT_EQ(details->config.project.outputDir, c.outputDir) << c.json;
    EXPECT_EQ(details->config.project.render, c.render) << c.json;
  }
}

TEST(ProjectDetails, WrongTypesAndTrailingTextFail) {
  // Failures cover a wrong JSON type at each level, documents that are not objects, trailing text,
  // a second value, empty text and text that is not JSON.
  for (const char* json : {
           R"({"config":{"project":{"output-dir":3}}})",
           R"({"config":{"project":{"output-dir":true}}})",
           R"({"config":{"project":{"render":"a.md"}}})",
           R"({"config":{"project":{"render":[1]}}})",
           R"({"config":{"project":[]}})",
           R"({"config":[]})",
           R"({"config":"x"})",
           R"([])",
           R"("text")",
           R"({"config":{}} trailing)",
           R"({"config":{}}{"config":{}})",
           "",
           "not json",
       }) {
    EXPECT_FALSE(decodeProjectDetails(json).ok()) << json;
  }
}

}  // namespace
}  // namespace pendrel
