/*
 * Tests how output metadata is loaded from `.output_metadata.json` in an output directory, how
 * base64 image data gets its padding, how paths named in the metadata are resolved below that
 * directory, and how validate reports each bad item. A test that replaces osOpen or osLstat first
 * makes a SeamGuard, which puts the real functions back when it leaves scope, even when an
 * assertion returns early. The OutputTree fixture builds one tree of files, directories, links and
 * a named pipe for the path tests, new in its own TempDir for each test.
 */
#include "tavo-pendrel/outputmetadata/outputmetadata.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tavo-pendrel/env_test_support.h"

namespace outputmetadata {
namespace {

namespace fs = std::filesystem;

using pendrel::testing::CapturedLog;
using pendrel::testing::TempDir;

// Restores the file-system seams after a test replaced them.
class SeamGuard {
 public:
  // Saves the functions in place at construction, and the destructor restores exactly these, so
  // the guard must be made before the test assigns anything to osOpen or osLstat.
  SeamGuard() : open_(osOpen), lstat_(osLstat) {}
  ~SeamGuard() {
    osOpen = open_;
    osLstat = lstat_;
  }

 private:
  OpenFunction open_;
  LstatFunction lstat_;
};

// An existing directory without the file and a directory that does not exist both give success
// with found false and default metadata, so the result does not tell the two apart.
TEST(NewOutputMetadata, MissingFileOrDirectoryIsNotAnError) {
  TempDir dir;
  for (const std::string& outputDir : {dir.path(), dir / "does-not-exist"}) {
    auto loaded = newOutputMetadata(outputDir);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_FALSE(loaded->found);
    EXPECT_EQ(loaded->metadata, OutputMetadata{});
  }
}

TEST(NewOutputMetadata, ReadsTheFirstJsonValue) {
  // full is expected both from lowercase keys and from keys in mixed case. In the mixed-case text,
  // two image objects under differently cased keys together give both entries, so image maps are
  // merged, not replaced.
  OutputMetadata full;
  full.tavoEmailSubject = "Weekly report";
  full.tavoEmailBodyHtml = "<p>Hi</p>";
  full.tavoEmailBodyText = "Hi";
  full.tavoEmailAttachments = {"report.pdf", "data/x.csv"};
  // A JSON null image value becomes an empty text, which is why chart is "" here while the
  // every-field text writes it as null.
  full.tavoEmailImages = {{"logo", "QUJD"}, {"chart", ""}};
  full.tavoEmailSuppressReportAttachment = true;
  full.tavoEmailSuppressScheduled = true;
  full.tavoOutputFiles = {"extra.html"};

  // subjectOnly is expected from three texts: only the first top-level value is read, whether what
  // follows is JSON or not, and of two keys differing only in case the later one wins.
  OutputMetadata subjectOnly;
  subjectOnly.tavoEmailSubject = "first";
  OutputMetadata nullItems;
  // A null item in a list becomes an empty text at the same place: [null, "b"] gives {"", "b"}.
  nullItems.tavoOutputFiles = {"", "b"};

  const struct {
    const char* name;
    std::string text;
    OutputMetadata want;
  } cases[] = {
      {"empty object", "{}", {}},
      {"literal null", "null", {}},
      {"every field",
       R"({"tavo_email_subject": "Weekly report", "tavo_email_body_html": "<p>Hi</p>",
           "tavo_email_body_text": "Hi", "tavo_email_attachments": ["report.pdf", "data/x.csv"],
           "tavo_email_images": {"logo": "QUJD", "chart": null},
           "tavo_email_suppress_report_attachment": true, "tavo_email_suppress_scheduled": true,
           "tavo_output_files": ["extra.html"], "something_else": [1, 2, {"x": null}]})",
       full},
      {"keys in any case",
       R"({"TAVO_EMAIL_SUBJECT": "Weekly report", "Tavo_Email_Body_HTML": "<p>Hi</p>",
           "tavo_email_body_TEXT": "Hi", "tavo_email_ATTACHMENTS": ["report.pdf", "data/x.csv"],
           "tavo_email_images": {"logo": "QUJD"}, "TAVO_EMAIL_IMAGES": {"chart": ""},
           "tavo_email_suppress_report_attachment": true, "tavo_email_Suppress_Scheduled": true,
           "tavo_output_files": ["extra.html"]})",
       full},
      {"two values, only the first read",
       R"({"tavo_email_subject": "first"}{"tavo_email_subject": "second"})", subjectOnly},
      {"garbage after the first value", R"({"tavo_email_subject": "first"} not json at all)",
       subjectOnly},
      {"null fields stay empty",
       R"({"tavo_email_subject": null, "tavo_email_attachments": null,
           "tavo_email_images": null, "tavo_email_suppress_scheduled": null})",
       {}},
      {"null list items are empty texts", R"({"tavo_output_files": [null, "b"]})", nullItems},
      {"a later key overrides an earlier one",
       R"({"tavo_email_subject": "x", "Tavo_Email_Subject": "first"})", subjectOnly},
  };
  // A fresh TempDir per case keeps one case's file from being seen by the next.
  for (const auto& c : cases) {
    TempDir dir;
    dir.write(".output_metadata.json", c.text);
    auto loaded = newOutputMetadata(dir.path());
    ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().message();
    // found is true even for {} and null: it tells that the file was there, not that it set any
    // field.
    EXPECT_TRUE(loaded->found) << c.name;
    EXPECT_EQ(loaded->metadata, c.want) << c.name;
  }
}

// Each text fails with the same prefix, whatever is wrong: a known key with a value of the wrong
// JSON type (a string for a list, a number or list for a string or map, a quoted "true" for a
// bool), a top level that is neither an object nor null, an unclosed object, an empty file, or a
// trailing comma.
TEST(NewOutputMetadata, WrongTypesAndBrokenJsonFail) {
  const char* cases[] = {
      R"({"tavo_email_attachments": "report.pdf"})",
      R"({"tavo_email_subject": 3})",
      R"({"tavo_output_files": ["a", 1]})",
      R"({"tavo_email_images": {"logo": 1}})",
      R"({"tavo_email_images": ["QUJD"]})",
      R"({"tavo_email_suppress_scheduled": "true"})",
      R"({"tavo_email_suppress_report_attachment": 1})",
      R"(["tavo_email_subject"])",
      R"("text")",
      R"({"tavo_email_subject": "a")",
      "",
      "{\"tavo_email_subject\": \"a\", }",
  };
  for (const char* text : cases) {
    TempDir dir;
    dir.write(".output_metadata.json", text);
    auto loaded = newOutputMetadata(dir.path());
    ASSERT_FALSE(loaded.ok()) << text;
    EXPECT_TRUE(loaded.error().message().starts_with(
        "Error parsing JSON from .output_metadata.json: "))
        << text << ": " << loaded.error().message();
  }
}

TEST(NewOutputMetadata, OpenFailuresOtherThanMissingAreErrors) {
  TempDir dir;
  // The output directory is a regular file: opening below it fails with ENOTDIR.
  dir.write("plain", "x");
  // ENOTDIR is not taken as a missing file, unlike ENOENT in the first test, so it has to come
  // back as an error with its errno kept.
  auto loaded = newOutputMetadata(dir / "plain");
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(loaded.error().message().starts_with("Error opening .output_metadata.json: "))
      << loaded.error().message();
  EXPECT_EQ(loaded.error().systemErrno(), ENOTDIR);

  // Root opens anything, so a refused open needs the seam.
  SeamGuard guard;
  std::string opened;
  // The lambda records the path it was asked to open, so the test can check that the trailing
  // slash given below does not become a doubled slash in the joined path.
  osOpen = [&](const std::string& path) -> common::Result<common::UniqueFd> {
    opened = path;
    return common::Error::fromErrno(EACCES, "open " + path);
  };
  loaded = newOutputMetadata(dir.path() + "/");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(opened, dir / ".output_metadata.json");
  // The message is the fixed prefix followed by the unchanged message of the error osOpen
  // returned.
  EXPECT_EQ(loaded.error().message(),
            "Error opening .output_metadata.json: " + common::Error::fromErrno(EACCES, "open " + opened).message());
  EXPECT_EQ(loaded.error().systemErrno(), EACCES);
}

// An error while reading counts as a parse error, not an open error: the message carries both
// prefixes and the errno of the failed read, EBADF for a descriptor open for writing only.
TEST(NewOutputMetadata, ReadFailureIsAParseError) {
  TempDir dir;
  dir.write(".output_metadata.json", "{}");
  // A descriptor open for writing only: every read of it fails.
  SeamGuard guard;
  osOpen = [](const std::string& path) -> common::Result<common::UniqueFd> {
    // Opens the real regular file, so it passes the type check, and the failure only shows when it
    // is read.
    return common::UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  };
  auto loaded = newOutputMetadata(dir.path());
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(loaded.error().message().starts_with(
      "Error parsing JSON from .output_metadata.json: read .output_metadata.json: "))
      << loaded.error().message();
  EXPECT_EQ(loaded.error().systemErrno(), EBADF);
}

// Only a regular file is read: a named pipe would keep the reader waiting
// for a writer, and a device could be read without end. The refusal comes
// before any read, also for what the seam opens.
TEST(NewOutputMetadata, AnythingButARegularFileIsRefusedUnread) {
  TempDir dir;
  const std::string placed = dir / ".output_metadata.json";
  const std::string refusal = "Error opening .output_metadata.json: open " + placed + ": ";

  // A directory takes the file's place.
  fs::create_directory(placed);
  auto loaded = newOutputMetadata(dir.path());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), refusal + "a directory, not a regular file");
  fs::remove(placed);

  // The link is followed, so what is refused is the character device it leads to, not the link
  // itself.
  fs::create_symlink("/dev/null", placed);
  loaded = newOutputMetadata(dir.path());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), refusal + "a character device, not a regular file");
  fs::remove(placed);

  // A pipe holding a whole record, and its writer gone: read, it would
  // give that record.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  common::UniqueFd reading(ends[0]);
  const std::string record = R"({"tavo_email_subject": "from a pipe"})";
  // The record is written whole, so that a read would find a complete value and only the type
  // check can explain the refusal.
  ASSERT_EQ(::write(ends[1], record.data(), record.size()), static_cast<ssize_t>(record.size()));
  ::close(ends[1]);
  SeamGuard guard;
  // The descriptor is moved out on the first call, and the load below is the only one after the
  // replacement.
  osOpen = [&](const std::string&) -> common::Result<common::UniqueFd> { return std::move(reading); };
  loaded = newOutputMetadata(dir.path());
  ASSERT_FALSE(loaded.ok());
  // The type comes from the descriptor osOpen handed back, not from the path: a pipe made by pipe2
  // is refused with the named pipe message.
  EXPECT_EQ(loaded.error().message(), refusal + "a named pipe, not a regular file");
}

// The first value must end within kMaxMetadataBytes; what follows it is
// never read, however long the file.
TEST(NewOutputMetadata, TheFirstValueMustEndWithinTheCap) {
  const struct {
    const char* name;
    std::size_t spaces;  // before the value {}
    bool fillerBehind;   // a cap's worth of spaces after the value
    bool read;
  } cases[] = {
      {"ends at the cap", kMaxMetadataBytes - 2, false, true},
      {"ends one byte past the cap", kMaxMetadataBytes - 1, false, false},
      {"a short value before more than the cap", 0, true, true},
  };
  // The filler gives both the leading spaces, of which only c.spaces are written, and the cap's
  // worth that follows. With kMaxMetadataBytes - 2 spaces the file is exactly the cap; with one
  // more it ends a byte past it; the third file is the cap plus two bytes, yet its value ends
  // after two bytes.
  const std::string filler(kMaxMetadataBytes, ' ');
  for (const auto& c : cases) {
    TempDir dir;
    {
      std::ofstream out(dir / ".output_metadata.json", std::ios::binary);
      out.write(filler.data(), static_cast<std::streamsize>(c.spaces)) << "{}";
      if (c.fillerBehind) out << filler;
    }
    // The stream was closed when its block ended, so all the bytes are in the file before it is
    // loaded.
    auto loaded = newOutputMetadata(dir.path());
    if (c.read) {
      ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().message();
      EXPECT_TRUE(loaded->found) << c.name;
    } else {
      ASSERT_FALSE(loaded.ok()) << c.name;
      // A value ending past the cap fails as a read error inside the parse prefix, and the message
      // shows the cap as 64 MiB.
      EXPECT_EQ(loaded.error().message(),
                "Error parsing JSON from .output_metadata.json: read .output_metadata.json: "
                "larger than 64 MiB, the most the output metadata may hold")
          << c.name;
    }
  }
}

TEST(PadBase64String, StandardAlphabetPaddedOrNot) {
  const struct {
    std::string in;
    std::optional<std::string> want;  // nullopt: rejected
    // An empty text means that only the failure is checked, not its message.
    std::string error = {};
  } cases[] = {
      {"", ""},
      {"QUJD", "QUJD"},
      {"QUI", "QUI="},
      {"QUI=", "QUI="},
      {"QQ", "QQ=="},
      {"QQ==", "QQ=="},
      {"QUJ", "QUI="},     // unused low bits set: accepted, re-encoded without them
      {"QUJ=", "QUJ="},    // accepted as given
      {"QU\r\nJD", "QUJD"},  // length 6: decoded unpadded, line breaks skipped
      {"QUJD\n", "QUJD"},    // length 5: unpadded
      {"QU=", std::nullopt, "illegal base64 data at input byte 2"},
      {"QU*D", std::nullopt, "illegal base64 data at input byte 2"},
      {"QU-_", std::nullopt, "illegal base64 data at input byte 2"},  // URL-safe alphabet
      {"QUI\n", std::nullopt},  // length 4 counts the line feed, so padding is required
      {"Q", std::nullopt},
      {"QUJDQ===", std::nullopt},
  };
  // Input whose length is a multiple of 4 must carry its padding and is returned as given. Any
  // other length is decoded without padding, skipping line breaks, and encoded again with it: 3
  // characters gain one "=" and 2 gain two. A single character, or padding past a 4-byte group as
  // in QUJDQ===, fails. Errors name the index of the first byte outside the standard alphabet.
  for (const auto& c : cases) {
    auto got = padBase64String(c.in);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
      EXPECT_EQ(got.value(), *c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in << " gave " << got.value();
      if (!c.error.empty()) {
        EXPECT_EQ(got.error().message(), c.error) << c.in;
      }
    }
  }
}

// An output directory with one of every kind of entry the checks tell apart.
class OutputTree : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = dir_ / "out";
    fs::create_directories(out_ + "/sub/deep");
    fs::create_directories(out_ + "/real");
    fs::create_directories(dir_ / "elsewhere");
    std::ofstream(out_ + "/x.pdf") << "pdf";
    std::ofstream(out_ + "/sub/y.png") << "png";
    std::ofstream(out_ + "/sub/deep/z.png") << "png";
    std::ofstream(out_ + "/real/w.png") << "png";
    std::ofstream(dir_ / "outside.pdf") << "pdf";
    std::ofstream(dir_ / "elsewhere/e.png") << "png";
    // Link targets are relative to the link's own directory: sub/deeper climbs two levels from
    // out/sub to reach elsewhere.
    fs::create_symlink("x.pdf", out_ + "/link.pdf");
    fs::create_symlink("sub", out_ + "/sublink");
    fs::create_symlink("../../elsewhere", out_ + "/sub/deeper");
    fs::create_symlink("../outside.pdf", out_ + "/escape.pdf");
    ASSERT_EQ(mkfifo((out_ + "/pipe").c_str(), 0600), 0);
  }

  TempDir dir_;
  std::string out_;
};

// Paths are cleaned by text before anything is looked up, so a/../x.pdf gives x.pdf though no a
// exists, and a cleaned path that climbs out is refused. Then each directory component is checked
// in order, and the first missing one, link or non-directory is named. The last entry must exist
// and be neither a directory nor a link; an empty path or "." is the output directory itself. A
// named pipe passes.
TEST_F(OutputTree, ResolveLocalPathReasons) {
  const struct {
    std::string path;
    std::string want;  // the relative path, or the error text after "!"
  } cases[] = {
      {"x.pdf", "x.pdf"},
      {"sub/y.png", "sub/y.png"},
      {"./sub//deep/z.png", "sub/deep/z.png"},
      {"a/../x.pdf", "x.pdf"},
      {"pipe", "pipe"},
      {"/etc/passwd", "!path cannot be absolute"},
      {"../x.pdf", "!path must be under output directory"},
      {"sub/../../outside.pdf", "!path must be under output directory"},
      {"..", "!path must be under output directory"},
      {"", "!cannot be a directory"},
      {".", "!cannot be a directory"},
      {"sub", "!cannot be a directory"},
      {"missing/x.png", "!path component does not exist: missing"},
      {"sub/missing/x.png", "!path component does not exist: missing"},
      {"sublink/y.png", "!path cannot contain a symlink: sublink"},
      {"sub/deeper/e.png", "!path cannot contain a symlink: deeper"},
      {"x.pdf/y.png", "!path component is not a directory: x.pdf"},
      {"nothing.pdf", "!does not exist"},
      {"link.pdf", "!cannot be a symlink"},
      {"escape.pdf", "!cannot be a symlink"},
  };
  for (const auto& c : cases) {
    auto got = resolveLocalPath(out_, c.path);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.ok()) << c.path << " resolved to " << got.value();
      EXPECT_EQ(got.error().message(), c.want.substr(1)) << c.path;
    } else {
      ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().message();
      EXPECT_EQ(got.value(), c.want) << c.path;
    }
  }
}

// The output directory counts as a component named "." only for a file directly in it, so a linked
// output directory refuses top-level files. For a nested file the first component checked is sub,
// and the link above is not looked at.
TEST_F(OutputTree, OutputDirectoryBehindALink) {
  fs::create_symlink("out", dir_ / "outlink");
  const std::string linked = dir_ / "outlink";
  auto top = resolveLocalPath(linked, "x.pdf");
  ASSERT_FALSE(top.ok());
  EXPECT_EQ(top.error().message(), "path cannot contain a symlink: .");
  auto nested = resolveLocalPath(linked, "sub/y.png");
  ASSERT_TRUE(nested.ok()) << nested.error().message();
  EXPECT_EQ(nested.value(), "sub/y.png");
}

// The working directory is restored before any assertion, since a failing ASSERT returns at once
// and would leave it changed for the tests that follow.
TEST_F(OutputTree, RelativeOutputDirectory) {
  const std::string previous = fs::current_path();
  fs::current_path(dir_.path());
  auto inside = resolveLocalPath("out", "sub/y.png");
  auto outside = resolveLocalPath("out", "../outside.pdf");
  // A leading ./ and a trailing slash on a relative output directory do not change the result.
  auto dotted = resolveLocalPath("./out/", "x.pdf");
  fs::current_path(previous);
  ASSERT_TRUE(inside.ok()) << inside.error().message();
  EXPECT_EQ(inside.value(), "sub/y.png");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message(), "path must be under output directory");
  ASSERT_TRUE(dotted.ok()) << dotted.error().message();
}

TEST_F(OutputTree, StatusFailuresThroughTheSeam) {
  SeamGuard guard;
  // Copied before the replacement, so the wrapper can pass every other path to the real lstat; the
  // guard restores this same value.
  const LstatFunction real = osLstat;
  const std::string refused = out_ + "/sub";
  osLstat = [&](const std::string& path) -> common::Result<struct stat> {
    if (path == refused) return common::Error::fromErrno(EACCES, "lstat " + path);
    return real(path);
  };
  // Only lstat of out/sub fails. As a middle component that failure gives a fixed message without
  // its cause; as the last entry the cause's message and errno are kept.
  auto component = resolveLocalPath(out_, "sub/y.png");
  ASSERT_FALSE(component.ok());
  EXPECT_EQ(component.error().message(), "cannot validate path component: sub");
  auto file = resolveLocalPath(out_, "sub");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(),
            "could not inspect file: " + common::Error::fromErrno(EACCES, "lstat " + refused).message());
  EXPECT_EQ(file.error().systemErrno(), EACCES);
}

// validate runs every check and logs one line per bad item, images first, then attachments, then
// output files, and ends with one generic error. A bad item given twice is logged twice.
TEST_F(OutputTree, ValidateLogsEveryBadItemAndFailsOnce) {
  OutputMetadata metadata;
  metadata.tavoEmailImages = {{"good", "QUJD"}, {"bad1", "QU="}, {"bad2", "QU*D"}};
  metadata.tavoEmailAttachments = {"../x.pdf", "x.pdf", "../x.pdf"};
  metadata.tavoOutputFiles = {"sublink/y.png", "sub/y.png", "sub"};
  CapturedLog log;
  auto validated = validate(log.logger(), out_, metadata);
  ASSERT_FALSE(validated.ok());
  EXPECT_EQ(validated.error().message(), "Failed to validate output metadata");
  // The images are a map: their lines come in its order, which is by name.
  EXPECT_EQ(log.text(),
            "[tavo-pendrel] Validating output metadata...\n"
            "[tavo-pendrel] Field tavo_email_images: invalid item bad1: illegal base64 data at input byte 2\n"
            "[tavo-pendrel] Field tavo_email_images: invalid item bad2: illegal base64 data at input byte 2\n"
            "[tavo-pendrel] Field tavo_email_attachments: invalid file ../x.pdf: path must be under output directory\n"
            "[tavo-pendrel] Field tavo_email_attachments: invalid file ../x.pdf: path must be under output directory\n"
            "[tavo-pendrel] Field tavo_output_files: invalid file sublink/y.png: path cannot contain a symlink: sublink\n"
            "[tavo-pendrel] Field tavo_output_files: invalid file sub: cannot be a directory\n");
}

// The subject is not a path and is never checked, and an empty image text or a named pipe is
// accepted. Each bad variant adds one bad item to good metadata and alone must fail validation,
// while empty metadata passes. The success line is logged only when the result is ok.
TEST_F(OutputTree, ValidateEachCheckAloneDecidesTheOutcome) {
  OutputMetadata good;
  good.tavoEmailSubject = "not examined: ../../etc";
  good.tavoEmailImages = {{"a", "QUI"}, {"b", ""}};
  good.tavoEmailAttachments = {"x.pdf"};
  good.tavoOutputFiles = {"sub/deep/z.png", "pipe"};

  OutputMetadata badImage = good, badAttachment = good, badOutput = good;
  badImage.tavoEmailImages["c"] = "*";
  badAttachment.tavoEmailAttachments.push_back("/x.pdf");
  badOutput.tavoOutputFiles.push_back("link.pdf");

  for (const auto& [metadata, ok] : std::vector<std::pair<OutputMetadata, bool>>{
           {good, true}, {{}, true}, {badImage, false}, {badAttachment, false}, {badOutput, false}}) {
    CapturedLog log;
    auto validated = validate(log.logger(), out_, metadata);
    EXPECT_EQ(validated.ok(), ok) << log.text();
    EXPECT_EQ(log.text().ends_with("[tavo-pendrel] Successfully validated output metadata\n"), ok)
        << log.text();
  }
}

}  // namespace
}  // namespace outputmetadata
