/*
 * Checks how newBreadcrumb splits and names keys and what it reports on failure, then that
 * BreadcrumbFlags keeps order, skips failed values and joins raw texts.
 */
#include "tavo-session/breadcrumb.h"

#include <gtest/gtest.h>

namespace tavo_session {
namespace {

struct BreadcrumbCase {
  std::string raw, key, value, prettyKey;
};

TEST(Breadcrumb, SplitsAtFirstColonAndNamesKnownKeys) {
  // Each row gives raw, key, value and prettyKey. An empty key or value, or a lone colon, still
  // parses, because only a missing colon fails.
  const BreadcrumbCase cases[] = {
      {"job-key:abc", "job-key", "abc", "Job Key"},
      {"job-key:a:b::c", "job-key", "a:b::c", "Job Key"},
      {"bundle-id:7", "bundle-id", "7", "Bundle ID"},
      {"content-id:1", "content-id", "1", "Content ID"},
      {"variant-id:2", "variant-id", "2", "Variant ID"},
      {"content-guid:g", "content-guid", "g", "Content GUID"},
      {"Job-Key:x", "Job-Key", "x", "Job-Key"},  // case matters
      {":leading", "", "leading", ""},
      {"other:", "other", "", "other"},
      {":", "", "", ""},
  };
  for (const auto& c : cases) {
    // Labels any failure with the row's raw text.
    SCOPED_TRACE(c.raw);
    auto crumb = newBreadcrumb(c.raw);
    ASSERT_TRUE(crumb.ok()) << crumb.error().message();
    EXPECT_EQ(crumb->raw, c.raw);
    EXPECT_EQ(crumb->key, c.key);
    EXPECT_EQ(crumb->value, c.value);
    EXPECT_EQ(crumb->prettyKey, c.prettyKey);
    EXPECT_EQ(crumb->string(), c.raw);
  }
}

TEST(Breadcrumb, WithoutColonFailsNamingTheValue) {
  // The empty string fails too, since it has no colon.
  for (const std::string raw : {"nocolon", ""}) {
    auto crumb = newBreadcrumb(raw);
    ASSERT_FALSE(crumb.ok());
    EXPECT_EQ(crumb.error().message(), "Breadcrumb must be provided as key:value: " + raw);
  }
}

TEST(BreadcrumbFlags, KeepsCommandLineOrderAndJoinsRawTexts) {
  BreadcrumbFlags flags;
  // With no values, the join is the empty string.
  EXPECT_EQ(flags.string(), "");
  ASSERT_TRUE(flags.set("content-id:1").ok());
  EXPECT_EQ(flags.string(), "content-id:1");
  ASSERT_TRUE(flags.set("a:b:c").ok());
  // "broken" must not be stored: the later join and the size of 3 show it was skipped.
  auto bad = flags.set("broken");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Breadcrumb must be provided as key:value: broken");
  ASSERT_TRUE(flags.set("content-id:2").ok());
  EXPECT_EQ(flags.string(), "content-id:1, a:b:c, content-id:2");
  ASSERT_EQ(flags.size(), 3u);
  EXPECT_EQ(flags.items()[2].value, "2");
}

}  // namespace
}  // namespace tavo_session
