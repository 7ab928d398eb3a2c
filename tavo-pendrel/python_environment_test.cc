#include "tavo-pendrel/python_environment.h"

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

const std::string kMissingLine =
    "The Python binary is missing. This may indicate that Ostrel Brevit needs to be restarted. "
    "Please contact the server administrator.";
const std::string kNotBuiltLine =
    "Python environment was not successfully built; exiting to trigger rebuild.";

// A content directory (the working directory) with a stand-in interpreter
// at pybin/python3 (the -p one) and one at python/env/bin/python (the bundle).
class PythonEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical, so expected absolute paths match the working directory as the code reads it after
    // the change of directory, even when the temporary path runs through a symlink.
    work_ = fs::canonical(dir_.path()).string();
    fs::create_directories(work_ + "/pybin");
    fs::create_directories(work_ + "/python/env/bin");
    fs::copy_file(PENDREL_ENV_TESTDATA "/python", work_ + "/pybin/python3");
    fs::copy_file(PENDREL_ENV_TESTDATA "/python", bundle());
    fs::current_path(work_);
    // A fixed PATH makes the expected PATH values exact strings.
    setenv("PATH", "/usr/bin:/bin", 1);
    for (const char* name : {"PENDREL_PYTHON", "JUPYTER_PATH", "STANDIN_PYTHON_VERSION",
                             "STANDIN_PYTHON_PREFIX", "STANDIN_PYTHON_STDERR", "STANDIN_PYTHON_FAIL"}) {
      unsetenv(name);
    }
    // A preset value shows whether TESSEL_PYTHON was overwritten or left as inherited.
    setenv("TESSEL_PYTHON", "inherited", 1);
    setenv("STANDIN_PYTHON_CALLS", (work_ + "/calls").c_str(), 1);
  }

  std::string bundle() const { return work_ + "/python/env/bin/python"; }
  std::string calls() const {
    std::ifstream in(work_ + "/calls");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  static Configuration withPython(std::string binary, std::string manager,
                                  std::string version = "3.11.4") {
    Configuration config;
    config.pythonBinary = std::move(binary);
    config.pythonEnvironmentManager = std::move(manager);
    config.pythonVersion = std::move(version);
    return config;
  }
  common::Status configure(const Configuration& config) {
    return configurePython(log_.logger(), debug_.logger(), config);
  }

  EnvironmentGuard guard_{{"PATH", "PENDREL_PYTHON", "TESSEL_PYTHON", "JUPYTER_PATH",
                           "STANDIN_PYTHON_VERSION", "STANDIN_PYTHON_PREFIX",
                           "STANDIN_PYTHON_STDERR", "STANDIN_PYTHON_FAIL", "STANDIN_PYTHON_CALLS"}};
  TempDir dir_;
  std::string work_;
  CapturedLog log_, debug_;
};

// Both managers, a configured R binary and an odd version change nothing once the binary is empty:
// no log, no calls, every variable untouched.
TEST_F(PythonEnvironment, WithoutPythonNothingHappens) {
  for (const char* manager : {"venv", "none"}) {
    Configuration config = withPython("", manager, "0.0.1");
    config.rBinary = "/usr/bin/R";
    ASSERT_TRUE(configure(config).ok());
  }
  EXPECT_EQ(log_.text(), "");
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(environmentValue("PATH"), "/usr/bin:/bin");
  EXPECT_EQ(environmentValue("PENDREL_PYTHON"), std::nullopt);
  EXPECT_EQ(environmentValue("TESSEL_PYTHON"), "inherited");
}

TEST_F(PythonEnvironment, VenvPutsTheBundleFirst) {
  fs::create_directories(work_ + "/python/env/share/jupyter");
  setenv("JUPYTER_PATH", "/srv/jupyter", 1);
  setenv("STANDIN_PYTHON_VERSION", "3.11.4", 1);
  Configuration config = withPython("pybin/python3", "venv");
  config.rBinary = "/usr/bin/R";
  ASSERT_TRUE(configure(config).ok()) << log_.text();
  // The bundle's bin directory goes in front of the PATH already extended with pybin from the
  // relative -p binary.
  const std::string path = work_ + "/python/env/bin:pybin:/usr/bin:/bin";
  // The first PATH line comes before the manager line, showing PATH is updated from the -p binary
  // first.
  EXPECT_EQ(log_.text(),
            "[tavo-pendrel] Configuring PATH='pybin:/usr/bin:/bin'\n"
            "[tavo-pendrel] Running content using Python from the virtual environment\n"
            "[tavo-pendrel] Using bundle Python binary: " + bundle() + "\n"
            "[tavo-pendrel] Configuring PATH='" + path + "'\n"
            "[tavo-pendrel] Configuring PENDREL_PYTHON=" + bundle() + "\n"
            "[tavo-pendrel] Configuring TESSEL_PYTHON=" + bundle() + "\n"
            "[tavo-pendrel] Configuring JUPYTER_PATH='" + work_ +
                "/python/env/share/jupyter:/srv/jupyter'\n");
  EXPECT_EQ(environmentValue("PATH"), path);
  EXPECT_EQ(environmentValue("PENDREL_PYTHON"), bundle());
  EXPECT_EQ(environmentValue("TESSEL_PYTHON"), bundle());
  EXPECT_EQ(environmentValue("JUPYTER_PATH"), work_ + "/python/env/share/jupyter:/srv/jupyter");
  // Only the bundle is asked, and only for its version.
  EXPECT_EQ(calls(), bundle() +
                         " -E -c import sys; v = sys.version_info; print('%d.%d.%d' % (v[0], "
                         "v[1], v[2]))\n");
}

TEST_F(PythonEnvironment, NoneUsesTheGivenInterpreterAsWritten) {
  fs::create_directories(work_ + "/share/jupyter");
  // Version 2.7.0 does not matter for "none", which never checks the version.
  ASSERT_TRUE(configure(withPython("pybin/python3", "none", "2.7.0")).ok()) << log_.text();
  EXPECT_EQ(log_.text(),
            "[tavo-pendrel] Configuring PATH='pybin:/usr/bin:/bin'\n"
            "[tavo-pendrel] Running content using the current Python environment\n"
            "[tavo-pendrel] Using Python binary: pybin/python3\n"
            "[tavo-pendrel] Configuring PENDREL_PYTHON=pybin/python3\n"
            "[tavo-pendrel] Configuring JUPYTER_PATH='" + work_ + "/share/jupyter'\n");
  EXPECT_EQ(environmentValue("PENDREL_PYTHON"), "pybin/python3");
  EXPECT_EQ(environmentValue("TESSEL_PYTHON"), "inherited");  // no R: left as inherited
  EXPECT_EQ(calls(), "pybin/python3 -E -c import sys; print(sys.exec_prefix, end='')\n");
}

TEST_F(PythonEnvironment, NoneBareNameInTheWorkingDirectory) {
  fs::copy_file(work_ + "/pybin/python3", work_ + "/python3");
  ASSERT_TRUE(configure(withPython("python3", "none")).ok()) << log_.text();
  // A bare name gives no directory to add, so PATH stays as it was and a skip line is logged.
  EXPECT_EQ(environmentValue("PATH"), "/usr/bin:/bin");
  EXPECT_EQ(environmentValue("PENDREL_PYTHON"), "python3");
  EXPECT_NE(log_.text().find("Skipping PATH configuration from python3.\n"), std::string::npos);
  // The checked file runs, not a python3 found on PATH.
  EXPECT_EQ(calls(), "./python3 -E -c import sys; print(sys.exec_prefix, end='')\n");
}

TEST_F(PythonEnvironment, InstallationPrefixIsTakenUntrimmed) {
  // The prefix output carries what the interpreter wrote to standard error,
  // so share/jupyter below the clean prefix is not found.
  fs::create_directories(work_ + "/share/jupyter");
  setenv("STANDIN_PYTHON_STDERR", "warning: something\n", 1);
  ASSERT_TRUE(configure(withPython("pybin/python3", "none")).ok()) << log_.text();
  EXPECT_EQ(environmentValue("JUPYTER_PATH"), std::nullopt);
  auto located = locatePythonInstallDir(log_.logger(), debug_.logger(), "pybin/python3");
  ASSERT_TRUE(located.ok());
  EXPECT_EQ(located.value(), "warning: something\n" + work_);
}

TEST_F(PythonEnvironment, Failures) {
  const auto builtAgainst = [](const std::string& expected, const std::string& actual) {
    return "Python environment was built against Python " + expected +
           " while the current Python version is " + actual + "; exiting to trigger rebuild.";
  };
  const struct {
    std::string name;
    Configuration config;
    std::function<void(const std::string& work)> setUp;
    int exitCode;         // 0: an ordinary error with `message`
    std::string message;  // the last logged line, or the error message
    // Any non-empty value means the recorded calls must contain the version question.
    std::string versionAsked = "";  // "": the version question must not be asked
  } cases[] = {
      {"-p missing, venv", withPython("pybin/nothing", "venv"), [](auto&) {}, 16, kMissingLine},
      {"-p missing, none", withPython("/nowhere/python3", "none"), [](auto&) {}, 16, kMissingLine},
      {"bundle missing", withPython("pybin/python3", "venv", "unknown"),
       [](const std::string& work) { fs::remove(work + "/python/env/bin/python"); }, 15,
       kNotBuiltLine},
      {"bundle version differs", withPython("pybin/python3", "venv"),
       [](auto&) { setenv("STANDIN_PYTHON_VERSION", "3.12.0", 1); }, 15,
       builtAgainst("3.11.4", "3.12.0"), "yes"},
      {"no partial match", withPython("pybin/python3", "venv", "3.11"), [](auto&) {}, 15,
       builtAgainst("3.11", "3.11.4"), "yes"},
      {"bundle version fails", withPython("pybin/python3", "venv"),
       [](auto&) { setenv("STANDIN_PYTHON_FAIL", "version", 1); }, 15, kNotBuiltLine, "yes"},
      {"prefix fails", withPython("pybin/python3", "none"),
       [](auto&) { setenv("STANDIN_PYTHON_FAIL", "prefix", 1); }, 0, "exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log, debug;
    // Each case's own guard covers the variables its setUp changes.
    EnvironmentGuard guard({"PATH", "STANDIN_PYTHON_VERSION", "STANDIN_PYTHON_FAIL"});
    // Removed so each case sees only its own calls.
    fs::remove(work_ + "/calls");
    // Puts the bundle back after the "bundle missing" case deletes it.
    if (!fs::exists(bundle())) fs::copy_file(PENDREL_ENV_TESTDATA "/python", bundle());
    c.setUp(work_);
    auto status = configurePython(log.logger(), debug.logger(), c.config);
    ASSERT_FALSE(status.ok());
    if (c.exitCode != 0) {
      EXPECT_EQ(status.error().kind(), common::Error::Kind::exitCode);
      EXPECT_EQ(status.error().value(), c.exitCode);
      EXPECT_TRUE(log.text().ends_with("[tavo-pendrel] " + c.message + "\n")) << log.text();
    } else {
      EXPECT_EQ(status.error().kind(), common::Error::Kind::childStatus);
      EXPECT_EQ(status.error().message(), c.message);
      EXPECT_TRUE(log.text().ends_with("[tavo-pendrel] Failed to locate Python installation; exiting...\n"))
          << log.text();
    }
    // A missing -p binary is the very first check, so its line is the only one logged.
    if (c.exitCode == 16) {
      EXPECT_EQ(log.text(), "[tavo-pendrel] " + kMissingLine + "\n");
    }
    // The version question is asked exactly when the case says it should be.
    EXPECT_EQ(calls().find("version_info") != std::string::npos, !c.versionAsked.empty());
    // Every failure returns before PENDREL_PYTHON and TESSEL_PYTHON are set.
    EXPECT_EQ(environmentValue("PENDREL_PYTHON"), std::nullopt);
    EXPECT_EQ(environmentValue("TESSEL_PYTHON"), "inherited");
  }
}

TEST_F(PythonEnvironment, FailureDetailsGoToDebug) {
  fs::remove(bundle());
  EXPECT_FALSE(configure(withPython("pybin/python3", "venv")).ok());
  // The stat error goes to the debug log only, worded with the errno message for a missing file.
  EXPECT_EQ(debug_.text(), "[tavo-pendrel] Cannot inspect bundle Python " + bundle() +
                               ": stat " + bundle() + ": " + common::Error::fromErrno(ENOENT).message() + "\n");
  // The main log still names the bundle it tried before failing.
  EXPECT_NE(log_.text().find("Using bundle Python binary: " + bundle() + "\n"), std::string::npos);

  CapturedLog log, debug;
  setenv("STANDIN_PYTHON_FAIL", "prefix", 1);
  EXPECT_FALSE(configurePython(log.logger(), debug.logger(), withPython("pybin/python3", "none")).ok());
  // The debug line holds the error message followed by the failed command's output.
  EXPECT_EQ(debug.text(),
            "[tavo-pendrel] Error when attempting to determine location of Python installation "
            "pybin/python3: exit status 1\nTraceback: asked to fail\n");
}

}  // namespace
}  // namespace pendrel
