/*
 * Tests configureR and configureStowbin with the R program copied from the test data to rbin/R,
 * inside a temporary content directory that is also the working directory. Each test starts from a
 * fixed PATH with R_HOME and R_LIBS unset, and STANDIN_R_CALLS names the file that calls() reads
 * back. The tests compare the log, the resulting variables and the arguments recorded for each R
 * call, one line per call. This checks both the outcome and the order in which R is asked its
 * questions.
 */
#include "tavo-pendrel/r_environment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tavo-pendrel/env_test_support.h"

namespace pendrel {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::EnvironmentGuard;
using testing::environmentValue;
using testing::TempDir;

// The home the copied R reports for RHOME, as the expectations below require.
constexpr const char* kStandinHome = "/opt/standin/R/lib/R";

// A content directory (the working directory) with the stand-in R at rbin/R.
class REnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical resolves links in the temporary path, so work_ equals the working directory as the
    // process reports it, and the logged paths compare exactly.
    work_ = fs::canonical(dir_.path()).string();
    fs::create_directory(work_ + "/rbin");
    fs::copy_file(PENDREL_ENV_TESTDATA "/R", work_ + "/rbin/R");
    // The library path R prints is built from the working directory, so the tests depend on this
    // change.
    fs::current_path(work_);
    // A fixed PATH lets the expected PATH values be written out literally.
    setenv("PATH", "/usr/bin:/bin", 1);
    unsetenv("R_HOME");
    unsetenv("R_LIBS");
    setenv("STANDIN_R_CALLS", (work_ + "/calls").c_str(), 1);
    unsetenv("STANDIN_R_VERSION");
    unsetenv("STANDIN_R_FAIL");
  }

  // Matches the platform and version the copied R prints, so tests can create or check the
  // directory configureStowbin looks for.
  std::string library() const { return work_ + "/stowbin/lib/x86_64-pc-linux-gnu/4.3.1"; }
  // Reads the argument lines R recorded; an absent file reads as empty, which means R was never
  // run.
  std::string calls() const {
    std::ifstream in(work_ + "/calls");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  common::Status configure(const Configuration& config) {
    return configureR(log_.logger(), debug_.logger(), config);
  }
  // The defaults are the version the copied R reports and the stowbin manager, so withR(path)
  // alone passes once the library exists.
  static Configuration withR(std::string binary, std::string version = "4.3.1",
                             std::string manager = "stowbin") {
    Configuration config;
    config.rBinary = std::move(binary);
    config.rVersion = std::move(version);
    config.rPackageManager = std::move(manager);
    return config;
  }

  EnvironmentGuard guard_{{"PATH", "R_HOME", "R_LIBS", "STANDIN_R_CALLS", "STANDIN_R_VERSION",
                           "STANDIN_R_FAIL"}};
  TempDir dir_;
  std::string work_;
  CapturedLog log_, debug_;
};

TEST_F(REnvironment, WithoutRNothingHappens) {
  Configuration config;
  config.rVersion = "0.0.1";
  // A version is set, but without rBinary configureR returns before checking it, so R is never
  // called and nothing is logged.
  ASSERT_TRUE(configure(config).ok());
  EXPECT_EQ(log_.text(), "");
  EXPECT_EQ(environmentValue("PATH"), "/usr/bin:/bin");
  EXPECT_EQ(environmentValue("R_HOME"), std::nullopt);
  EXPECT_EQ(environmentValue("R_LIBS"), std::nullopt);
  EXPECT_EQ(calls(), "");
}

TEST_F(REnvironment, StowbinLibraryCompleteSetsEverything) {
  // An empty library has no links, so the package check passes.
  fs::create_directories(library());
  // This earlier value must end up behind the library in R_LIBS.
  setenv("R_LIBS", "/site/library", 1);
  ASSERT_TRUE(configure(withR("rbin/R")).ok()) << log_.text();
  EXPECT_EQ(log_.text(),
            "[tavo-pendrel] Using R binary: rbin/R\n"
            "[tavo-pendrel] Configuring PATH='rbin:/usr/bin:/bin'\n"
            "[tavo-pendrel] Configuring R_HOME=" + std::string(kStandinHome) + "\n"
            "[tavo-pendrel] Running content using its stowbin R library\n"
            "[tavo-pendrel] Configuring R_LIBS='" + library() + ":/site/library'\n");
  EXPECT_EQ(environmentValue("PATH"), "rbin:/usr/bin:/bin");
  EXPECT_EQ(environmentValue("R_HOME"), kStandinHome);
  EXPECT_EQ(environmentValue("R_LIBS"), library() + ":/site/library");
  // The version is asked with the inherited PATH, before PATH changes.
  EXPECT_EQ(calls(),
            "-s -e cat(as.character(getRversion()))\n"
            "RHOME\n"
            "-s -e cat(file.path(getwd(), \"stowbin\", \"lib\", R.version$platform, getRversion()))\n");
}

TEST_F(REnvironment, ManagerNoneLeavesTheLibraryAlone) {
  // With no PATH at all, the new PATH is the binary's directory alone.
  unsetenv("PATH");
  ASSERT_TRUE(configure(withR(work_ + "/rbin/R", "unknown", "none")).ok()) << log_.text();
  EXPECT_EQ(log_.text(),
            "[tavo-pendrel] Using R binary: " + work_ + "/rbin/R\n"
            "[tavo-pendrel] Configuring PATH='" + work_ + "/rbin'\n"
            "[tavo-pendrel] Configuring R_HOME=" + std::string(kStandinHome) + "\n"
            "[tavo-pendrel] Running content using the current R environment\n");
  EXPECT_EQ(environmentValue("PATH"), work_ + "/rbin");
  EXPECT_EQ(environmentValue("R_LIBS"), std::nullopt);
  EXPECT_EQ(calls(), "RHOME\n");  // "unknown": no version question
}

TEST_F(REnvironment, BareNameRunsTheFileInTheWorkingDirectory) {
  // /usr/bin on PATH may hold a real R; the checked ./R must be the one asked.
  fs::copy_file(work_ + "/rbin/R", work_ + "/R");
  // An empty expected version skips the version question, just as "unknown" does.
  ASSERT_TRUE(configure(withR("R", "", "none")).ok()) << log_.text();
  // A bare name leaves PATH as it was, and the log records that the step was skipped.
  EXPECT_EQ(environmentValue("PATH"), "/usr/bin:/bin");
  EXPECT_EQ(environmentValue("R_HOME"), kStandinHome);
  EXPECT_NE(log_.text().find("Skipping PATH configuration from R.\n"), std::string::npos);
}

// Outcomes that end the run: exit statuses 13 and 14, or ordinary errors.
TEST_F(REnvironment, Failures) {
  const std::string missingLine =
      "The R binary is missing. This may indicate that Ostrel Brevit needs to be restarted. "
      "Please contact the server administrator.";
  const std::string undeterminedLine =
      "Unable to determine the version of the R installation; the R installation may have "
      "changed. Ostrel Brevit needs to be restarted. Please contact the server administrator.";
  const auto expectedLine = [](const std::string& expected, const std::string& actual) {
    return "The R installation was expected to have version " + expected +
           " but is reporting version " + actual +
           "; the R installation may have changed. Ostrel Brevit needs to be restarted. Please "
           "contact the server administrator.";
  };
  // A case with an empty message must succeed; every other case must fail, either as an exit-code
  // error whose message is the last logged line or as a plain error with exactly that message.
  const struct {
    std::string name;
    Configuration config;
    std::function<void()> setUp;
    int exitCode;              // 0: an ordinary error, see `message`
    std::string message;       // the error message, or a line that must be logged
    bool pathChanged = false;  // PATH already extended when it failed
  } cases[] = {
      {"binary missing", withR("rbin/nothing"), [] {}, 14, missingLine},
      {"directory as binary path missing", withR("nowhere/R", "unknown"), [] {}, 14, missingLine},
      {"version differs", withR("rbin/R", "4.3"), [] {}, 14, expectedLine("4.3", "4.3.1")},
      {"expected version has a blank", withR("rbin/R", "4.3.1 "), [] {}, 14,
       expectedLine("4.3.1 ", "4.3.1")},
      {"reported version has blanks", withR("rbin/R", "4.4.0", "none"),
       [] { setenv("STANDIN_R_VERSION", " 4.4.0 \n", 1); }, 0, ""},
      {"version command fails", withR("rbin/R"), [] { setenv("STANDIN_R_FAIL", "version", 1); },
       14, undeterminedLine},
      {"home command fails", withR("rbin/R"), [] { setenv("STANDIN_R_FAIL", "home", 1); }, 0,
       "Unable to determine R_HOME: exit status 1", true},
      {"library command fails", withR("rbin/R"),
       [] { setenv("STANDIN_R_FAIL", "library", 1); }, 0,
       "Unable to determine stowbin library path: exit status 1", true},
      {"library missing", withR("rbin/R"), [] {}, 13,
       "The stowbin/lib directory is missing; exiting to trigger rebuild.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh logs for each case, so starts_with and ends_with see only that case's lines.
    CapturedLog log, debug;
    EnvironmentGuard guard({"PATH", "R_HOME", "STANDIN_R_VERSION", "STANDIN_R_FAIL"});
    c.setUp();
    auto status = configureR(log.logger(), debug.logger(), c.config);
    // Only the blanks case gets here: the trimmed report "4.4.0" matches, and the "none" manager
    // needs no library.
    if (c.message.empty()) {
      EXPECT_TRUE(status.ok()) << log.text();
      continue;
    }
    ASSERT_FALSE(status.ok());
    if (c.exitCode != 0) {
      EXPECT_EQ(status.error().kind(), common::Error::Kind::exitCode);
      EXPECT_EQ(status.error().value(), c.exitCode);
      EXPECT_TRUE(log.text().ends_with("[tavo-pendrel] " + c.message + "\n")) << log.text();
    } else {
      EXPECT_EQ(status.error().kind(), common::Error::Kind::plain);
      EXPECT_EQ(status.error().message(), c.message);
    }
    EXPECT_TRUE(log.text().starts_with("[tavo-pendrel] Using R binary: " + c.config.rBinary + "\n"));
    // pathChanged is true only for failures after updatePathFromBinary: the home, library-path and
    // missing-library cases.
    EXPECT_EQ(environmentValue("PATH") != "/usr/bin:/bin", c.pathChanged);
    // No failing case reaches addToEnvironmentPath, so R_LIBS stays unset.
    EXPECT_EQ(environmentValue("R_LIBS"), std::nullopt);
  }
}

TEST_F(REnvironment, VersionFailureDetailGoesToDebug) {
  // The copied R is told to fail the version question; its partial output must reach the debug log
  // and nowhere else.
  setenv("STANDIN_R_FAIL", "version", 1);
  auto status = configure(withR("rbin/R"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(debug_.text(),
            "[tavo-pendrel] Error when attempting to determine version of R rbin/R: exit status 1\n"
            "partial output\n");
}

TEST_F(REnvironment, UnreadableLibraryIsAnOrdinaryError) {
  // A regular file where the library directory should be makes opendir fail with ENOTDIR rather
  // than ENOENT, so no rebuild is asked for.
  fs::create_directories(fs::path(library()).parent_path());
  std::ofstream(library()) << "not a directory";
  auto status = configureStowbin(log_.logger(), debug_.logger(), "rbin/R");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), common::Error::Kind::plain);
  EXPECT_TRUE(status.error().message().starts_with("Unable to determine if existence of " +
                                                   library() + ": "))
      << status.error().message();
  EXPECT_EQ(status.error().systemErrno(), ENOTDIR);
}

// Package links: a target must be a directory that is no link itself, and a
// relative target is read from the working directory, not the library.
TEST_F(REnvironment, BrokenPackageLinksAreListedInNameOrder) {
  const std::string lib = library();
  // a_dir and b_file are not links, so the check skips them.
  fs::create_directories(lib + "/a_dir");
  std::ofstream(lib + "/b_file") << "x";
  fs::create_directories(work_ + "/store/pkg");
  fs::create_directories(lib + "/sibling");
  std::ofstream(work_ + "/store/file") << "x";
  fs::create_directory_symlink(work_ + "/store/pkg", work_ + "/store/pkglink");
  // c_absolute and g_relative_to_cwd are sound. d_relative_to_library is broken because "sibling"
  // is looked up from the working directory, where no such entry exists; e_file leads to a file,
  // f_link_to_link to a link and h_gone to nothing.
  fs::create_directory_symlink(work_ + "/store/pkg", lib + "/c_absolute");
  fs::create_symlink(work_ + "/store/gone", lib + "/h_gone");
  fs::create_symlink(work_ + "/store/file", lib + "/e_file");
  fs::create_directory_symlink(work_ + "/store/pkglink", lib + "/f_link_to_link");
  fs::create_directory_symlink("store/pkg", lib + "/g_relative_to_cwd");
  fs::create_directory_symlink("sibling", lib + "/d_relative_to_library");

  // configureStowbin is called on its own, so the version, PATH and R_HOME steps do not run here.
  auto status = configureStowbin(log_.logger(), debug_.logger(), "rbin/R");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), common::Error::Kind::exitCode);
  EXPECT_EQ(status.error().value(), 13);
  EXPECT_EQ(log_.text(), "[tavo-pendrel] The following packages are not installed: " + lib +
                             "/d_relative_to_library, " + lib + "/e_file, " + lib +
                             "/f_link_to_link, " + lib +
                             "/h_gone; exiting to trigger rebuild.\n");
  EXPECT_EQ(environmentValue("R_LIBS"), std::nullopt);

  // With the broken links removed, only a_dir, b_file and the two sound links remain, and the
  // check passes.
  for (const char* broken : {"d_relative_to_library", "e_file", "f_link_to_link", "h_gone"}) {
    fs::remove(lib + "/" + broken);
  }
  CapturedLog again, debugAgain;
  ASSERT_TRUE(configureStowbin(again.logger(), debugAgain.logger(), "rbin/R").ok()) << again.text();
  // R_LIBS was unset in SetUp, so it now holds the library alone.
  EXPECT_EQ(environmentValue("R_LIBS"), lib);
}

}  // namespace
}  // namespace pendrel
