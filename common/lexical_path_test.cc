/*
 * Table-driven checks of the lexical path helpers clean, dir, join and relative. Each case pairs
 * an input with the expected string, or for relative with an expected error, and every check
 * streams its inputs so a failing case names itself.
 */
#include "common/lexical_path.h"

#include <gtest/gtest.h>

#include <string>

namespace common::lexical_path {
namespace {

TEST(LexicalPath, Clean) {
  // Cleaning collapses repeated slashes, drops "." elements and resolves ".." lexically: "a/../.."
  // keeps the one ".." that nothing cancels, while "/../a" becomes "/a" since the root has no
  // parent.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b/./c/", "a/b/c"},
      {"a/b/../c", "a/c"},
      {"a/../..", ".."},
      {"../../a/../b", "../../b"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"./a", "a"},
      {"a/.", "a"},
      {"...", "..."},
      {"a/..b/.c", "a/..b/.c"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << c.in;
}

TEST(LexicalPath, DirTakesEverythingBeforeTheLastSlash) {
  // The result is cleaned, so "a//b/../c/R" gives "a/c", and "/opt/x/" gives "/opt/x" because the
  // empty element after the last slash is the one dropped.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"R", "."},
      {"./R", "."},
      {"/R", "/"},
      {"/usr/bin/R", "/usr/bin"},
      {"bin/R", "bin"},
      {"../lib/R/bin/R", "../lib/R/bin"},
      {"a//b/../c/R", "a/c"},
      {"/opt/x/", "/opt/x"},
      {"a/../R", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(dir(c.in), c.want) << c.in;
}

TEST(LexicalPath, JoinSkipsEmptyElementsAndCleans) {
  EXPECT_EQ(join({"out", ".output_metadata.json"}), "out/.output_metadata.json");
  // Empty elements vanish, so {"", ""} gives "" rather than the "." that clean("") gives, while a
  // non-empty result is cleaned.
  EXPECT_EQ(join({"out", ""}), "out");
  EXPECT_EQ(join({"", ""}), "");
  EXPECT_EQ(join({"", "x"}), "x");
  EXPECT_EQ(join({"/srv/out/", "a/../x.pdf"}), "/srv/out/x.pdf");
  EXPECT_EQ(join({"/env", "share", "jupyter"}), "/env/share/jupyter");
}

TEST(LexicalPath, Relative) {
  // Mixing an absolute path with a relative one fails in either order, as does a base of "..";
  // "../a" against "../b" succeeds.
  const struct {
    const char* base;
    const char* target;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"out", "out", "."},
      {"out", "out/x.pdf", "x.pdf"},
      {"out", "out/a/b", "a/b"},
      {"out", "x.pdf", "../x.pdf"},
      {"out/sub", "out/other/x", "../other/x"},
      {"out/a/b", "out/c", "../../c"},
      {"/srv/out", "/srv", ".."},
      {"/srv/out", "/", "../.."},
      {".", "x", "x"},
      {"", "x", "x"},
      {"/a", "b", nullptr},
      {"a", "/b", nullptr},
      {"..", "x", nullptr},
      {"../a", "../b", "../b"},
  };
  for (const auto& c : cases) {
    auto got = relative(c.base, c.target);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok()) << c.base << " " << c.target;
    } else {
      // ASSERT ends this case on a failed result, so value() is never read from an error.
      ASSERT_TRUE(got.ok()) << c.base << " " << c.target << ": " << got.error().message();
      EXPECT_EQ(got.value(), c.want) << c.base << " " << c.target;
    }
  }
}

}  // namespace
}  // namespace common::lexical_path
