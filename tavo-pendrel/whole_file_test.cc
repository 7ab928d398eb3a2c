/*
 * Tests the whole-file helpers, each in a fresh TestDirectory. The behaviours covered are reading
 * under an inclusive byte limit, refusing non-regular files, replacing an entry as a whole (a
 * symbolic link there included), creating only where no entry is, and sweeping leftover
 * temporaries. Most tests end by listing the directory with namesIn, which shows that no temporary
 * was left beside the files touched.
 */
#include "tavo-pendrel/whole_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "tavo-pendrel/test_directory.h"

namespace pendrel {
namespace {

// Gives the entries of `directory` without "." and "..". A directory that cannot be opened gives
// an empty list rather than a failure, so a comparison against it simply fails.
std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  DIR* stream = ::opendir(directory.c_str());
  if (stream == nullptr) return names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(stream);
  // readdir returns entries in no fixed order, so they are sorted before being compared with a
  // fixed vector.
  std::sort(names.begin(), names.end());
  return names;
}

// The limit is inclusive: 100 bytes are read under a limit of 100 and 101 are refused. The same
// 101-byte file is accepted once the limit is 101, or 1 << 20.
TEST(ReadRegularFile, ReadsUpToItsLimitAndRefusesAnythingElse) {
  TestDirectory directory;
  directory.write("exact", std::string(100, 'x'));
  directory.write("over", std::string(101, 'x'));
  ASSERT_EQ(::mkfifo((directory / "pipe").c_str(), 0644), 0);
  // The link names "exact" relative to the directory, and the status returned must be the
  // target's, a regular file, not the link's own.
  ASSERT_EQ(::symlink("exact", (directory / "link").c_str()), 0);

  auto exact = readRegularFile(directory / "exact", 100);
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(exact->content, std::string(100, 'x'));
  auto linked = readRegularFile(directory / "link", 100);
  ASSERT_TRUE(linked.ok()) << linked.error().message();
  EXPECT_TRUE(S_ISREG(linked->status.st_mode));

  struct Case {
    std::string name;
    std::string message;
  };
  // Each refusal is checked by its full message. The limit appears as "100 bytes" here but as "1
  // MiB" for a limit of 1 << 20 further down.
  const Case refused[] = {
      {directory / "over",
       "read " + (directory / "over") + ": larger than 100 bytes, the most a project file may hold"},
      {directory / "pipe", "cannot handle file " + (directory / "pipe") + " of type p---------"},
      {"/dev/zero", "cannot handle file /dev/zero of type Dc---------"},
      {directory.path(), "cannot handle file " + directory.path() + " of type d---------"},
  };
  for (const Case& c : refused) {
    auto read = readRegularFile(c.name, 100);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error().message(), c.message);
  }
  auto missing = readRegularFile(directory / "missing", 100);
  ASSERT_FALSE(missing.ok());
  // A missing file is reported as a system error carrying errno, not as one of the formatted
  // refusals above.
  EXPECT_EQ(missing.error().systemErrno(), ENOENT);
  EXPECT_TRUE(readRegularFile(directory / "over", 101).ok());
  auto megabytes = readRegularFile(directory / "over", 1u << 20);
  EXPECT_TRUE(megabytes.ok());
  // That is 1048577 bytes, one more than the limit of 1 << 20.
  directory.write("large", std::string((1u << 20) + 1, 'x'));
  auto large = readRegularFile(directory / "large", 1u << 20);
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error().message(),
            "read " + (directory / "large") + ": larger than 1 MiB, the most a project file may hold");
}

TEST(ReplaceFile, PutsTheWholeContentInPlaceWithItsBits) {
  TestDirectory directory;
  // The old content is longer than the new one, so a leftover tail would show if the file were
  // overwritten in place instead of replaced.
  directory.write("file", "old content that is longer", 0644);
  directory.write("elsewhere", "stays", 0644);
  ASSERT_EQ(::symlink("elsewhere", (directory / "link").c_str()), 0);

  ASSERT_TRUE(replaceFile(directory / "file", "new", 0440).ok());
  EXPECT_EQ(readFile(directory / "file"), "new");
  EXPECT_EQ(modeOf(directory / "file"), S_IFREG | 0440u);

  // 04750 carries the set-user-ID bit, which must reach the new file together with the plain
  // permission bits.
  ASSERT_TRUE(replaceFile(directory / "link", "replaced", 04750).ok());
  EXPECT_EQ(modeOf(directory / "link"), S_IFREG | 04750u) << "the link itself is replaced";
  EXPECT_EQ(readFile(directory / "link"), "replaced");
  // The link's target is untouched: the entry named "link" was swapped, and nothing was written
  // through it.
  EXPECT_EQ(readFile(directory / "elsewhere"), "stays");

  // Empty content and a name that did not exist: replaceFile also creates, and then leaves no
  // temporary behind.
  ASSERT_TRUE(replaceFile(directory / "new", "", 0600).ok());
  EXPECT_EQ(modeOf(directory / "new"), S_IFREG | 0600u);
  EXPECT_EQ(namesIn(directory.path()), (std::vector<std::string>{"elsewhere", "file", "link", "new"}))
      << "no file is left beside them";
}

TEST(ReplaceFile, AFailureLeavesTheEntryAndNothingBeside) {
  TestDirectory directory;
  // A directory in the way cannot be replaced by a file. The failure must be EISDIR, with the
  // directory's contents and the listing unchanged.
  directory.mkdir("taken", 0755);
  directory.write("taken/inside", "kept");
  auto replaced = replaceFile(directory / "taken", "content", 0644);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().systemErrno(), EISDIR) << replaced.error().message();
  EXPECT_EQ(readFile(directory / "taken/inside"), "kept");
  EXPECT_EQ(namesIn(directory.path()), std::vector<std::string>{"taken"});

  // The parent directory is missing, so no new file can be made beside the name, which gives
  // ENOENT.
  auto nowhere = replaceFile(directory / "missing/file", "content", 0644);
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().systemErrno(), ENOENT);
}

TEST(CreateFileOnce, CreatesOnlyWhereNoEntryIs) {
  TestDirectory directory;
  ASSERT_TRUE(createFileOnce(directory / "made", "content", 0640).ok());
  EXPECT_EQ(readFile(directory / "made"), "content");
  EXPECT_EQ(modeOf(directory / "made"), S_IFREG | 0640u);

  // An entry that is there already stays, whatever it is; a link is not
  // followed to create what it names.
  directory.write("existing", "first", 0600);
  ASSERT_EQ(::symlink("target", (directory / "dangling").c_str()), 0);
  // A second call on each name reports success yet changes nothing. The names are a prior regular
  // file, one this test made, and a dangling link.
  for (const char* name : {"existing", "made", "dangling"}) {
    ASSERT_TRUE(createFileOnce(directory / name, "second", 0644).ok()) << name;
  }
  EXPECT_EQ(readFile(directory / "existing"), "first");
  EXPECT_EQ(modeOf(directory / "existing"), S_IFREG | 0600u);
  EXPECT_EQ(readFile(directory / "made"), "content");
  EXPECT_TRUE(S_ISLNK(modeOf(directory / "dangling")));
  // modeOf must report 0 for "target": nothing was created through the dangling link.
  EXPECT_EQ(modeOf(directory / "target"), 0u);
  EXPECT_EQ(namesIn(directory.path()), (std::vector<std::string>{"dangling", "existing", "made"}));
}

// Only what a driver's own new files are named, and only regular files of
// this process's user, are removed.
TEST(RemoveStaleTemporaries, RemovesOnlyOurLeftovers) {
  TestDirectory directory;
  const std::string project = directory / "_pendrel.yml";
  // These three match ".NAME." plus six letters or digits exactly, so all of them are removed.
  for (const char* name : {"._pendrel.yml.Ab12Cd", "._pendrel.yml.zzzzzz", "._pendrel.yml.000000"}) {
    directory.write(name, "left over");
  }
  // Each name here misses the pattern in one way: five or seven characters, a '-' among the six,
  // an extra ".orig" part, no leading dot, or 'x' for the dot. The last three match by name but
  // are a directory, a link and a file of another owner.
  const std::vector<std::string> kept = {
      "._pendrel.yml.Ab12C",    "._pendrel.yml.Ab12Cde", "._pendrel.yml.Ab-2Cd", "._pendrel.yml.orig.Ab12Cd",
      "_pendrel.yml.Ab12Cd",    "._pendrel.ymlxAb12Cd",  "._pendrel.yml.Dir123", "._pendrel.yml.Lnk123",
      "._pendrel.yml.Other1",
  };
  for (std::size_t i = 0; i < 6; ++i) directory.write(kept[i], "the user's");
  directory.mkdir("._pendrel.yml.Dir123");
  ASSERT_EQ(::symlink("_pendrel.yml.Ab12Cd", (directory / "._pendrel.yml.Lnk123").c_str()), 0);
  directory.write("._pendrel.yml.Other1", "another user's");
  // Only root can give the file another owner. Otherwise Other1 is this user's regular file,
  // matches the pattern and is removed, so `expected` drops it below.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((directory / "._pendrel.yml.Other1").c_str(), 65534, 65534), 0);
  }

  ASSERT_TRUE(removeStaleTemporaries(project).ok());
  std::vector<std::string> expected = kept;
  if (::geteuid() != 0) expected.erase(std::find(expected.begin(), expected.end(), "._pendrel.yml.Other1"));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(namesIn(directory.path()), expected);

  // A missing directory is an ENOENT failure, not an empty success.
  auto missing = removeStaleTemporaries(directory / "missing/_pendrel.yml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().systemErrno(), ENOENT);
}

}  // namespace
}  // namespace pendrel
