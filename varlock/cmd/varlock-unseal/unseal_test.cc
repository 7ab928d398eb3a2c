// The helper's pieces that run in-process: who may read a key by its
// permission bits, and the answers to sealed frames over real pipes.
#include "varlock/cmd/varlock-unseal/unseal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "varlock/tests/sealing.h"
#include "varlock/unseal_frame.h"

namespace varlock {
namespace {

// Each case builds a stat record by hand, so the rule is checked without real files: owning the
// file counts as readable whatever the mode, a group of the caller counts only through the
// group-read bit 0040, others count through 0004, write bits never count, and root counts for
// every file.
TEST(PermissionBitsLetRead, OwnerGroupsAndOthers) {
  // Primary gid 1000 plus three supplementary groups; 4242 is only supplementary, so the
  // "supplementary group" case cannot pass through the primary gid.
  const Caller caller{1000, 1000, {27, 1000, 4242}};
  const Caller root{0, 0, {}};
  struct Case {
    std::string name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    const Caller& who;
    bool readable;
  } const cases[] = {
      {"the package's layout", 0, 999, 0640, caller, false},
      {"owned by the caller, even unreadable", 1000, 999, 0000, caller, true},
      {"the caller's primary group may read", 0, 1000, 0640, caller, true},
      {"a supplementary group may read", 0, 4242, 0640, caller, true},
      {"a group of the caller that may not read", 0, 4242, 0600, caller, false},
      {"others may read", 0, 999, 0604, caller, true},
      {"group write only", 0, 27, 0620, caller, false},
      {"root reads anything", 5, 5, 0000, root, true},
  };
  for (const Case& c : cases) {
    struct stat info {};
    info.st_uid = c.owner;
    info.st_gid = c.group;
    // S_IFREG marks the record as a regular file, as stat would report it, with only the case's
    // permission bits besides.
    info.st_mode = S_IFREG | c.mode;
    EXPECT_EQ(permissionBitsLetRead(info, c.who), c.readable) << c.name;
  }
}

TEST(InstallHint, SaysHowToInstallTheKey) {
  EXPECT_EQ(installHint("/etc/varlock/key", "varlock"),
            "; install it readable by the group varlock only: install -o root -g varlock -m 0640 "
            "launcher.key /etc/varlock/key");
}

// Runs serveSealedValues on `requests` (raw bytes, then end of input) and
// collects what it answers.
struct Served {
  int status;
  std::string answers;
};

// The server runs in the calling thread while one thread feeds the requests and another drains the
// answers, so neither side can stall on a full pipe while the other waits.
Served serve(const testing::KeyBytes& keyBytes, const std::string& requests) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  common::UniqueFd inRead(in[0]), inWrite(in[1]), outRead(out[0]), outWrite(out[1]);
  std::thread writer([&] {
    std::size_t written = 0;
    while (written < requests.size()) {
      const ssize_t n = ::write(inWrite.get(), requests.data() + written, requests.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    // Closing the write end is what gives serveSealedValues its end of input.
    inWrite.reset();
  });
  Served served{-1, {}};
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(outRead.get(), buffer, sizeof buffer)) > 0) served.answers.append(buffer, n);
  });
  const LauncherKey key(keyBytes);
  served.status = serveSealedValues(key, inRead.get(), outWrite.get());
  // What the helper holds ends with it: its pipes close.
  inRead.reset();
  outWrite.reset();
  writer.join();
  reader.join();
  return served;
}

// A frame is a one-byte kind, the payload length as four big-endian bytes, then the payload:
// frame('V', "abc") is 8 bytes, 'V', 0, 0, 0, 3, then "abc".
std::string frame(char kind, const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  return std::string{kind, static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         payload;
}

TEST(ServeSealedValues, AnswersEachValueInTurn) {
  const testing::KeyBytes key = testing::randomKey();
  const std::string tooLong(kMaxSealedText + 1, 'A');
  // The requests are a good value, one sealed under another key, text that is not base64, an empty
  // plaintext, text over kMaxSealedText, and a plaintext with a NUL inside; each refusal gets an
  // empty 'F' frame and serving goes on.
  const std::string requests = frame('V', testing::seal(key, "first value")) +
                               frame('V', testing::seal(testing::randomKey(), "other key")) +
                               frame('V', "%%%% not base64") +
                               frame('V', testing::toBase64(testing::sealRaw(key, ""))) +
                               frame('V', tooLong) +
                               frame('V', testing::seal(key, std::string("nul\0inside", 10)));
  const Served served = serve(key, requests);
  EXPECT_EQ(served.status, 0);
  // Answers come in request order; an empty plaintext is a 'P' frame with no payload, distinct
  // from a refusal, and the NUL survives because the length, not a terminator, bounds the payload.
  EXPECT_EQ(served.answers, frame('P', "first value") + frame('F', "") + frame('F', "") +
                                frame('P', "") + frame('F', "") +
                                frame('P', std::string("nul\0inside", 10)));
}

// Every case follows one good value, so its 'P' answer shows that earlier frames are answered
// before a fault ends the loop with status 1; with nothing further the status stays 0.
TEST(ServeSealedValues, EndsOnAFault) {
  const testing::KeyBytes key = testing::randomKey();
  struct Case {
    std::string name;
    std::string requests;
    std::string answers;
  } const cases[] = {
      {"nothing asked", "", ""},
      {"a frame of another kind", frame('P', "abc"), frame('E', "expected a sealed value")},
      {"the input ends inside a frame", frame('V', "abc").substr(0, 6),
       frame('E', "reading a sealed value: the input ends inside a frame")},
      {"garbage", "hello", frame('E', "reading a sealed value: a frame of unknown kind")},
  };
  // The cut case keeps 6 of an 8-byte frame, the header and one payload byte; "hello" is read as a
  // frame of kind 'h', which is unknown.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Served served = serve(key, frame('V', testing::seal(key, "v")) + c.requests);
    EXPECT_EQ(served.status, c.answers.empty() ? 0 : 1);
    EXPECT_EQ(served.answers, frame('P', "v") + c.answers);
  }
}

}  // namespace
}  // namespace varlock
