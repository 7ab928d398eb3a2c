/*
 * Checks the default-target choice against directories built on disk. It covers the preference
 * order, that only top-level regular files count, the failures when there is nothing to choose or
 * no directory, and that recording writes the bare name to .index and logs it. Where several files
 * qualify, the cases expect the name-wise first, so they rely on the listing coming back in name
 * order.
 */
#include "tavo-pendrel/default_target.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tavo-pendrel/test_directory.h"

namespace pendrel {
namespace {

struct TargetCase {
  std::vector<std::string> files;
  std::vector<std::string> renderList;
  std::string expected;
};

TEST(DefaultTarget, ChoosesByRenderFileThenIndexThenHtmlThenFirst) {
  // A same-base render match beats index.html, as in the second case. Matching is case-sensitive,
  // so "Report.html" is only reached as the sole .html file, and "report.docx" wins over
  // "report.pdf" by name order.
  const TargetCase cases[] = {
      {{"report.html", "report.pdf"}, {"report.md"}, "report.html"},
      {{"index.html", "report.pdf"}, {"report.md"}, "report.pdf"},
      {{"Report.html"}, {"report.md"}, "Report.html"},
      {{"report", "report.html"}, {"report"}, "report.html"},
      {{"report.tar.html"}, {"report.tar.md"}, "report.tar.html"},
      {{"a.pdf", "index.htm", "z.html"}, {}, "index.htm"},
      {{"b.html", "a.html"}, {}, "a.html"},
      {{"data.csv", ".output_metadata.json"}, {}, ".output_metadata.json"},
      {{"data.csv", "index.html", "index.pdf"}, {}, "index.html"},
      {{"b.pdf", "a.txt"}, {}, "a.txt"},
      {{"report.pdf", "report.docx"}, {"report.md"}, "report.docx"},
      {{"report.html", "x.html"}, {"sub/report.md"}, "report.html"},
      {{"a.html", "sub.html"}, {"sub/report.md"}, "a.html"},
      {{".index", "b.html"}, {}, "b.html"},
      {{".index", "b.txt"}, {}, ".index"},
  };
  for (const auto& c : cases) {
    TestDirectory directory;
    for (const auto& file : c.files) directory.write(file, "x");
    auto chosen = determineDefaultTarget(directory.path(), c.renderList);
    ASSERT_TRUE(chosen.ok()) << chosen.error().message();
    EXPECT_EQ(*chosen, c.expected) << "files " << ::testing::PrintToString(c.files) << " render "
                                   << ::testing::PrintToString(c.renderList);
  }
}

TEST(DefaultTarget, OnlyTopLevelRegularFilesCount) {
  TestDirectory directory;
  // Neither the directory named index.html nor the symlink a.html is a regular file. Even the
  // render match on "a" misses, so real.txt is chosen as the only candidate.
  directory.mkdir("index.html");  // a directory with the favoured name
  directory.write("real.txt", "x");
  ASSERT_EQ(::symlink("real.txt", (directory / "a.html").c_str()), 0);
  auto chosen = determineDefaultTarget(directory.path(), {"a.md"});
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(*chosen, "real.txt");
}

TEST(DefaultTarget, FailsWithoutRegularFiles) {
  TestDirectory directory;
  // The file inside sub does not count, which leaves nothing to choose.
  directory.mkdir("sub");
  directory.write("sub/index.html", "x");
  auto chosen = determineDefaultTarget(directory.path(), {});
  ASSERT_FALSE(chosen.ok());
  EXPECT_EQ(chosen.error().message(), "cannot determine default target: " + directory.path());

  // A directory that does not exist fails at the listing, with its path in the message.
  auto missing = determineDefaultTarget(directory / "missing", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find(directory / "missing"), std::string::npos);
}

TEST(DefaultTarget, RecordWritesTheNameWithoutLineEnd) {
  TestDirectory directory;
  directory.write("report.html", "<html>");
  // This content is longer than the new name, so any tail left untruncated would show in the
  // read-back.
  directory.write(".index", "an older, much longer default target name");
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  // Both loggers write into the pipe, so the logged line can be read back after the write end is
  // closed.
  Logger logger(pipeEnds[1]);
  Logger debug(pipeEnds[1]);
  ASSERT_TRUE(recordDefaultTarget(logger, debug, directory.path(), {"report.md"}).ok());
  ::close(pipeEnds[1]);
  EXPECT_EQ(readFile(directory / ".index"), "report.html");
  char buffer[256];
  ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
  ::close(pipeEnds[0]);
  EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0),
            "[tavo-pendrel] Recording default target: report.html\n");

  // The earlier .index counts like any other file once it is there.
  TestDirectory empty;
  Logger quiet(pipeEnds[1]);
  quiet.setEnabled(false);
  EXPECT_FALSE(recordDefaultTarget(quiet, quiet, empty.path(), {}).ok());
  EXPECT_EQ(modeOf(empty / ".index"), 0u) << "nothing is written when no target is found";
}

}  // namespace
}  // namespace pendrel
