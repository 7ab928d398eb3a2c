/*
 * Checks that dedupEnvironment keeps each name's last entry where it stood, and that
 * lookupEnvironment returns the last entry whose whole name matches.
 */
#include "varlock/environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varlock {
namespace {

using List = std::vector<std::string>;

TEST(DedupEnvironment, KeepsTheLastEntryOfEachNameInPlace) {
  // The last case drops a long entry in favour of a short one under the same name.
  struct Case {
    List in;
    List want;
  } const cases[] = {
      {{}, {}},
      {{"A=1", "B=2"}, {"A=1", "B=2"}},
      {{"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
      {{"PATH=/bin", "HOME=/root", "X=1", "PATH=/opt", "X=2"}, {"HOME=/root", "PATH=/opt", "X=2"}},
      {{"a=1", "A=2"}, {"a=1", "A=2"}},                   // names are case-sensitive
      {{"A=x=y", "A==z"}, {"A==z"}},                      // the name ends at the first '='
      {{"NOEQ", "NOEQ=1", "NOEQ"}, {"NOEQ"}},             // no '=': the whole text is the name
      {{"=x", "=y", "B="}, {"=y", "B="}},                 // empty names are names too
      {{"A=" + std::string(100, 'v'), "A=short"}, {"A=short"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dedupEnvironment(c.in), c.want);
  }
}

TEST(LookupEnvironment, FindsTheLastEntry) {
  // "PATHX" must not match "PATH", "PAT" is only a prefix, and "P" has no '='; the later "PATH=/c"
  // wins over "PATH=/a".
  const List env = {"PATH=/a", "PATHX=/b", "PATH=/c", "P"};
  ASSERT_NE(lookupEnvironment(env, "PATH"), nullptr);
  EXPECT_EQ(*lookupEnvironment(env, "PATH"), "PATH=/c");
  EXPECT_EQ(lookupEnvironment(env, "PAT"), nullptr);
  EXPECT_EQ(lookupEnvironment(List{"HOME=/"}, "PATH"), nullptr);
}

}  // namespace
}  // namespace varlock
