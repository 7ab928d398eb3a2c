/*
 * Writes key files with chosen contents and modes into a scratch directory, then checks that
 * LauncherKey::load accepts exactly 32 bytes of base64 with white space around them. It also
 * checks that load refuses wrong modes, sizes, encodings and non-regular files with a message that
 * names the path and never the file's text. A last test checks that launcherKeyPath prefers the
 * variable.
 */
#include "varlock/key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/scratch_directory.h"
#include "varlock/tests/sealing.h"

namespace varlock {
namespace {

namespace fs = std::filesystem;

class KeyFileTest : public ::testing::Test {
 protected:
  // Each call writes a new file named by the counter, so no two cases share a path.
  std::string write(const std::string& text, mode_t mode) {
    return scratch.write("key" + std::to_string(counter++), text, mode);
  }

  const testsupport::ScratchDirectory scratch{"varlock-key"};
  const fs::path dir{scratch.path()};
  int counter = 0;
};

TEST_F(KeyFileTest, LoadsTheKeyBytes) {
  const testing::KeyBytes bytes = testing::randomKey();
  const std::string text = testing::toBase64({reinterpret_cast<const char*>(bytes.data()), 32});
  ASSERT_EQ(text.size(), 44u);
  // Group read (0640) is accepted, since load refuses only group or other write and other read.
  struct Case {
    std::string content;
    mode_t mode;
  } const cases[] = {
      {text, 0600},
      {text + "\n", 0400},
      {" \t\r\n" + text + "\n\n  ", 0640},  // group may read
  };
  for (const Case& c : cases) {
    auto key = LauncherKey::load(write(c.content, c.mode));
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(0, std::memcmp(key.value()->data(), bytes.data(), 32));
  }
}

TEST_F(KeyFileTest, RefusesBadFiles) {
  const testing::KeyBytes bytes = testing::randomKey();
  const auto encode = [&](std::size_t n) {
    return testing::toBase64({reinterpret_cast<const char*>(bytes.data()), n});
  };
  const std::string good = encode(32);
  // 32 bytes encode to 44 characters ending in one '=', so the 43-character prefix lacks the
  // required padding; a space inside the text is not trimmed, an empty file decodes to 0 bytes,
  // and 5000 bytes exceed the 4096-byte limit.
  struct Case {
    std::string content;
    mode_t mode;
    std::string messagePart;
  } const cases[] = {
      {good, 0644, "has mode 0644"},
      {good, 0604, "has mode 0604"},
      {good, 0620, "has mode 0620"},
      {good, 0602, "has mode 0602"},
      {encode(31), 0600, "holds 31 bytes"},
      {testing::toBase64(std::string(33, 'k')), 0600, "holds 33 bytes"},
      {good.substr(0, 43), 0600, "does not hold standard base64 text"},
      {good.substr(0, 20) + " " + good.substr(20), 0600, "does not hold standard base64"},
      {"", 0600, "holds 0 bytes"},
      {std::string(5000, 'A'), 0600, "larger than 4096 bytes"},
  };
  for (const Case& c : cases) {
    const std::string path = write(c.content, c.mode);
    auto key = LauncherKey::load(path);
    ASSERT_FALSE(key.ok()) << c.messagePart;
    const std::string& message = key.error().message();
    EXPECT_NE(message.find(c.messagePart), std::string::npos) << message;
    EXPECT_NE(message.find(path), std::string::npos) << message;
    // The reason never carries the file's text.
    if (c.content.size() > 8) {
      EXPECT_EQ(message.find(c.content.substr(0, 8)), std::string::npos) << message;
    }
  }
}

TEST_F(KeyFileTest, RefusesWhatIsNotAReadableFile) {
  auto missing = LauncherKey::load((dir / "missing").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("open "), std::string::npos);
  EXPECT_EQ(missing.error().systemErrno(), ENOENT);

  // A directory opens read-only, so the refusal comes from the status check, not from the open.
  auto directory = LauncherKey::load(dir.string());
  ASSERT_FALSE(directory.ok());
  EXPECT_NE(directory.error().message().find("not a regular file"), std::string::npos);

  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened with O_NONBLOCK, the FIFO returns at once without a writer, and its status then refuses
  // it.
  auto pipe = LauncherKey::load(fifo.string());  // must not block
  ASSERT_FALSE(pipe.ok());
  EXPECT_NE(pipe.error().message().find("not a regular file"), std::string::npos);
}

// nullptr stands for an unset VARLOCK_KEY_FILE.
TEST(LauncherKeyPath, VariableOverridesBuildDefault) {
  EXPECT_EQ(launcherKeyPath("/run/keys/varlock", "/etc/varlock/key"), "/run/keys/varlock");
  EXPECT_EQ(launcherKeyPath(nullptr, "/etc/varlock/key"), "/etc/varlock/key");
}

}  // namespace
}  // namespace varlock
