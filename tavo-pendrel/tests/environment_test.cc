// Black-box runs of tavo-pendrel as the unprivileged user, looking at what
// the render tool stand-in saw: the environment prepared for R and Python
// (with the real R and a real Python virtual environment), the exit statuses
// of a changed installation or content environment, the run diagnostics, and
// the refusal of unsound output metadata.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/child.h"
#include "common/exit_status.h"
#include "tavo-pendrel/env_test_support.h"

namespace pendrel {
namespace {

namespace fs = std::filesystem;
using testing::EnvironmentGuard;
using testing::TempDir;

using Environment = std::map<std::string, std::string>;

// status is the driver's exit status. It is -1 when the driver could not be started, or when its
// run failed in a way that is not a child status.
struct DriverRun {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs `program` with `args` in `directory`, with exactly `environment`.
DriverRun runIn(const std::string& directory, const std::string& program,
                std::vector<std::string> args, const Environment& environment) {
  // The Command below is given no directory, so the driver starts in the test's current directory,
  // which the next line sets.
  EnvironmentGuard cwd({});
  fs::current_path(directory);
  common::Command command;
  // The driver is the first argument of RUN_UNPRIVILEGED, so it runs as the unprivileged user.
  // RealRAndPythonVirtualEnvironment checks this through the logged uid=65534.
  command.program = RUN_UNPRIVILEGED;
  command.args = {program};
  command.args.insert(command.args.end(), args.begin(), args.end());
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  // Only these entries reach the driver. The tests build their expected maps from environment_ and
  // rely on nothing from the test process leaking in.
  command.environment = entries;
  auto ran = common::output(std::move(command), /*combined=*/true);
  // If the program could not be started, the error message stands in for the output, so a failing
  // assertion still shows why.
  if (!ran) return {-1, ran.error().message()};
  DriverRun result{0, ran->text};
  // A child-status error carries a wait status, which is turned into the exit code the cases
  // compare, for example 14 for a missing R. A successful run keeps status 0.
  if (!ran->status) {
    const common::Error& error = ran->status.error();
    result.status = error.kind() == common::Error::Kind::childStatus
                        ? common::exitStatusFromWaitStatus(error.value())
                        : -1;
  }
  return result;
}

// If the file is missing, the result is an empty string, so a run that wrote nothing gives an
// empty environment instead of an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// What the stand-in render tool wrote: NAME=value lines and a last argv line.
Environment readSeenEnvironment(const std::string& path, std::string* argv) {
  Environment seen;
  std::istringstream lines(readFile(path));
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    // Lines without "=" are skipped.
    if (equals == std::string::npos) continue;
    // The "argv=" line is kept out of the map, so the map holds only environment entries;
    // "argv=render doc.md" yields "render doc.md".
    if (line.starts_with("argv=")) {
      *argv = line.substr(5);
      continue;
    }
    seen[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return seen;
}

// Returns the first capture group of the first match, or "" if nothing matches, so `pattern` must
// contain a group.
std::string firstMatch(const std::string& text, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) return "";
  return match[1];
}

// A content directory that the unprivileged user may write, and a host
// installation root with the stand-in linux-release.
class DriverEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is made canonical so that it matches what the driver reports, for example in its
    // "Working directory:" line, even when the temporary directory is reached through a link.
    base_ = fs::canonical(dir_.path()).string();
    // Full permissions let the unprivileged driver create files here and in work_.
    fs::permissions(base_, fs::perms::all);
    work_ = base_ + "/work";
    fs::create_directories(work_);
    fs::permissions(work_, fs::perms::all);
    fs::create_directories(base_ + "/host/scripts");
    // BREVIT below points at base_/host, so this copy of linux-release is the one the driver finds
    // under scripts.
    fs::copy_file(PENDREL_ENV_TESTDATA "/linux-release", base_ + "/host/scripts/linux-release");
    std::ofstream(work_ + "/doc.md") << "# Title\n";
    environment_ = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", work_},
        {"BREVIT", base_ + "/host"},
        {"LANG", "C.UTF-8"},
        {"STANDIN_ENV_OUT", work_ + "/seen-environment"},
    };
  }

  DriverRun runDriver(std::vector<std::string> args) {
    args.insert(args.begin(), {"-q", PENDREL_STANDIN});
    return runIn(work_, TAVO_PENDREL_BINARY, std::move(args), environment_);
  }

  TempDir dir_;
  std::string base_, work_;
  Environment environment_;
};

TEST_F(DriverEnvironment, RealRAndPythonVirtualEnvironment) {
  // The expected values come from the interpreters' own version banners.
  const std::string rBanner = [] {
    common::Command command;
    command.program = R_BINARY;
    command.args = {"--version"};
    // value() throws if R cannot be run, which fails the test before any version is parsed.
    return common::output(std::move(command), true).value().text;
  }();
  const std::string rVersion = firstMatch(rBanner, R"(R version ([0-9.]+))");
  const std::string platform = firstMatch(rBanner, R"(Platform: (\S+))");
  ASSERT_FALSE(rVersion.empty()) << rBanner;
  ASSERT_FALSE(platform.empty()) << rBanner;

  const std::string venv = work_ + "/python/env";
  common::Command makeVenv;
  makeVenv.program = PYTHON3;
  // --without-pip keeps the environment small. Only its bin/python and its prefix matter here.
  makeVenv.args = {"-m", "venv", "--without-pip", venv};
  auto made = common::output(std::move(makeVenv), true);
  ASSERT_TRUE(made.ok() && made->status.ok()) << (made.ok() ? made->text : made.error().message());
  // JUPYTER_PATH is expected to name this directory inside the environment, so it must exist.
  fs::create_directories(venv + "/share/jupyter");
  common::Command pythonVersion;
  pythonVersion.program = PYTHON3;
  pythonVersion.args = {"--version"};
  const std::string pythonBanner = common::output(std::move(pythonVersion), true).value().text;
  // A full three-part version is taken so that -pv matches the interpreter exactly.
  const std::string pyVersion = firstMatch(pythonBanner, R"(Python ([0-9]+\.[0-9]+\.[0-9]+))");
  ASSERT_FALSE(pyVersion.empty()) << pythonBanner;

  // The content's R library, with one installed package.
  const std::string library = work_ + "/stowbin/lib/" + platform + "/" + rVersion;
  fs::create_directories(library);
  fs::create_directories(work_ + "/store/pkgA");
  fs::create_directory_symlink(work_ + "/store/pkgA", library + "/pkgA");

  DriverRun run = runDriver({"-r", R_BINARY, "-rv", rVersion, "-p", PYTHON3, "-pv", pyVersion,
                             "-f", "doc.md", "-cv", "2026.12.0"});
  // ASSERT stops the test here, so a failed run is not followed by a misleading environment
  // comparison.
  ASSERT_EQ(run.status, 0) << run.output;

  std::string argv;
  const Environment seen = readSeenEnvironment(work_ + "/seen-environment", &argv);
  EXPECT_EQ(argv, "render doc.md");
  ASSERT_TRUE(seen.count("R_HOME")) << run.output;
  const std::string rHome = seen.at("R_HOME");
  // R_HOME comes from R itself, so the test only checks that it holds bin/R.
  EXPECT_TRUE(fs::exists(rHome + "/bin/R")) << rHome;

  Environment expected = environment_;
  // NO_COLOR=1 is added to every run.
  expected["NO_COLOR"] = "1";
  // R's directory, then the -p interpreter's, then the bundle's bin in front.
  expected["PATH"] = venv + "/bin:/usr/bin:/usr/bin:/usr/bin:/bin";
  expected["R_HOME"] = rHome;
  expected["R_LIBS"] = library;
  expected["PENDREL_PYTHON"] = venv + "/bin/python";
  expected["TESSEL_PYTHON"] = venv + "/bin/python";
  expected["JUPYTER_PATH"] = venv + "/share/jupyter";
  // The maps are compared whole, so any extra, missing or changed variable fails the test.
  EXPECT_EQ(seen, expected) << run.output;

  EXPECT_NE(run.output.find("[tavo-pendrel] Brevit version: 2026.12.0\n"), std::string::npos);
  EXPECT_NE(run.output.find("[tavo-pendrel] Running as user: uid=65534"), std::string::npos)
      << run.output;
}

TEST_F(DriverEnvironment, StandinInterpretersEnvironmentAsAWhole) {
  const std::string standinR = base_ + "/rbin/R";
  const std::string standinPython = base_ + "/pybin/python3";
  const std::string bundle = work_ + "/python/env/bin/python";
  fs::create_directories(base_ + "/rbin");
  fs::create_directories(base_ + "/pybin");
  fs::create_directories(base_ + "/share/jupyter");  // the -p interpreter's prefix is base_
  fs::create_directories(work_ + "/python/env/bin");
  fs::copy_file(PENDREL_ENV_TESTDATA "/R", standinR);
  fs::copy_file(PENDREL_ENV_TESTDATA "/python", standinPython);
  // This copy at work_/python/env/bin/python plays the content's bundled Python environment.
  fs::copy_file(PENDREL_ENV_TESTDATA "/python", bundle);
  const std::string library = work_ + "/stowbin/lib/x86_64-pc-linux-gnu/4.3.1";
  fs::create_directories(library);

  // These inherited values show the merge: R_LIBS and JUPYTER_PATH gain entries in front, while
  // TESSEL_PYTHON is replaced only when a bundle is used.
  environment_["R_LIBS"] = "/site/library";
  environment_["TESSEL_PYTHON"] = "inherited";
  environment_["JUPYTER_PATH"] = "/srv/jupyter";
  const struct {
    std::string name;
    std::vector<std::string> args;
    Environment changes;
  } cases[] = {
      {"neither R nor Python", {"-rv", "0.1", "-pv", "0.1", "-py-varlock", "none"}, {}},
      {"Python as given, without R",
       {"-p", standinPython, "-pv", "0.1", "-py-varlock", "none"},
       {{"PATH", base_ + "/pybin:/usr/bin:/bin"},
        {"PENDREL_PYTHON", standinPython},
        {"JUPYTER_PATH", base_ + "/share/jupyter:/srv/jupyter"}}},
      {"R with its library, Python from the bundle",
       {"-r", standinR, "-rv", "4.3.1", "-p", standinPython, "-pv", "3.11.4"},
       {{"PATH", work_ + "/python/env/bin:" + base_ + "/pybin:" + base_ + "/rbin:/usr/bin:/bin"},
        {"R_HOME", "/opt/standin/R/lib/R"},
        {"R_LIBS", library + ":/site/library"},
        {"PENDREL_PYTHON", bundle},
        {"TESSEL_PYTHON", bundle}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DriverRun run = runDriver(c.args);
    ASSERT_EQ(run.status, 0) << run.output;
    std::string argv;
    // The expected map starts from environment_ in every case, so changes from one case do not
    // carry into the next.
    Environment expected = environment_;
    expected["NO_COLOR"] = "1";
    for (const auto& [name, value] : c.changes) expected[name] = value;
    EXPECT_EQ(readSeenEnvironment(work_ + "/seen-environment", &argv), expected) << run.output;
    EXPECT_EQ(argv, "render");
  }
}

TEST_F(DriverEnvironment, ChangedInstallationOrContentEndsWithItsStatus) {
  const std::string standinR = base_ + "/rbin/R";
  const std::string standinPython = base_ + "/pybin/python3";
  fs::create_directories(base_ + "/rbin");
  fs::create_directories(base_ + "/pybin");
  fs::copy_file(PENDREL_ENV_TESTDATA "/R", standinR);
  fs::copy_file(PENDREL_ENV_TESTDATA "/python", standinPython);
  const struct {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string line;
  } cases[] = {
      {"R missing", {"-r", base_ + "/rbin/nothing"}, 14, "The R binary is missing."},
      {"R version changed", {"-r", standinR, "-rv", "4.2.0"}, 14,
       "expected to have version 4.2.0 but is reporting version 4.3.1;"},
      {"stowbin library missing", {"-r", standinR}, 13,
       "The stowbin/lib directory is missing; exiting to trigger rebuild."},
      {"Python missing", {"-p", base_ + "/pybin/nothing", "-py-varlock", "none"}, 16,
       "The Python binary is missing."},
      {"bundle environment missing", {"-p", standinPython}, 15,
       "Python environment was not successfully built; exiting to trigger rebuild."},
      {"prefix command fails", {"-p", standinPython, "-py-varlock", "none"}, 1,
       "[tavo-pendrel] Error: exit status 1"},
  };
  environment_["STANDIN_CALLS"] = work_ + "/calls";
  environment_["STANDIN_PYTHON_FAIL"] = "prefix";
  // The exit statuses, 13 to 16, tell apart a changed installation of R or Python from missing
  // content in the stowbin library or the Python environment.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DriverRun run = runDriver(c.args);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
    // The diagnostics ran first; the render tool never did.
    EXPECT_NE(run.output.find("[tavo-pendrel] Working directory: " + work_ + "\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(work_ + "/calls"));
  }
}

TEST_F(DriverEnvironment, InstallationRootFromTheExecutable) {
  // Without BREVIT the root is two levels above the driver: opt/x for
  // opt/x/bin/tavo-pendrel.
  const std::string root = base_ + "/opt/x";
  fs::create_directories(root + "/bin");
  fs::create_directories(root + "/scripts");
  // The driver is copied into opt/x/bin, so its own location, and not BREVIT, decides where
  // scripts/linux-release is looked for.
  fs::copy_file(TAVO_PENDREL_BINARY, root + "/bin/tavo-pendrel");
  fs::copy_file(PENDREL_ENV_TESTDATA "/linux-release", root + "/scripts/linux-release");
  environment_.erase("BREVIT");
  // The expected log line echoes this text, which shows that the copy beside the executable was
  // the one used.
  environment_["STANDIN_RELEASE_TEXT"] = "Found beside the executable\n";
  DriverRun run = runIn(work_, root + "/bin/tavo-pendrel", {"-q", PENDREL_STANDIN, "-i"},
                        environment_);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("[tavo-pendrel] Linux distribution: Found beside the executable\n"),
            std::string::npos)
      << run.output;

  // Without linux-release the driver fails before it logs its user, so the distribution lookup
  // comes first.
  fs::remove(root + "/scripts/linux-release");
  run = runIn(work_, root + "/bin/tavo-pendrel", {"-q", PENDREL_STANDIN, "-i"}, environment_);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("[tavo-pendrel] Error: Unable to determine Linux distribution: "),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("Running as user"), std::string::npos);
}

TEST_F(DriverEnvironment, UnsoundMetadataStopsTheCopy) {
  // An output directory prepared with a link that leads out of it.
  fs::create_directories(work_ + "/_output");
  fs::permissions(work_ + "/_output", fs::perms::all);
  // The link leads from _output to /etc, so any path going through it leaves the output directory.
  fs::create_directory_symlink("/etc", work_ + "/_output/linked");
  // The target exists beforehand, as the copy expects; it must stay empty.
  const std::string target = base_ + "/target";
  fs::create_directories(target);
  fs::permissions(target, fs::perms::all);

  // Each item is meant to fail in one way, except "doc.html", which is accepted and so gets no
  // line below. "QU=" is refused as base64 at byte 2.
  environment_["STANDIN_METADATA"] =
      R"({"tavo_email_images": {"chart": "QU="},
          "tavo_email_attachments": ["../doc.md", "doc.html", "/etc/passwd"],
          "tavo_output_files": ["linked/passwd", ".", "linked"]})";
  DriverRun run = runDriver({"-o", target});
  EXPECT_EQ(run.status, 1) << run.output;
  // Every faulty item is reported on its own line, field by field and in list order, before one
  // final error.
  const std::string expectedLines =
      "[tavo-pendrel] Validating output metadata...\n"
      "[tavo-pendrel] Field tavo_email_images: invalid item chart: illegal base64 data at input byte 2\n"
      "[tavo-pendrel] Field tavo_email_attachments: invalid file ../doc.md: path must be under output directory\n"
      "[tavo-pendrel] Field tavo_email_attachments: invalid file /etc/passwd: path cannot be absolute\n"
      "[tavo-pendrel] Field tavo_output_files: invalid file linked/passwd: path cannot contain a symlink: linked\n"
      "[tavo-pendrel] Field tavo_output_files: invalid file .: cannot be a directory\n"
      "[tavo-pendrel] Field tavo_output_files: invalid file linked: cannot be a symlink\n"
      "[tavo-pendrel] Error: Failed to validate output metadata\n";
  // ends_with allows any diagnostics before validation.
  EXPECT_TRUE(run.output.ends_with(expectedLines)) << run.output;
  // Refused metadata means nothing is copied to the target.
  EXPECT_TRUE(fs::is_empty(target));

  // Sound metadata; the copy itself refuses links, so the prepared one goes.
  fs::remove(work_ + "/_output/linked");
  environment_["STANDIN_METADATA"] =
      R"({"tavo_email_images": {"chart": "QUI"}, "tavo_output_files": ["doc.html"]})";
  run = runDriver({"-o", target});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("[tavo-pendrel] Successfully validated output metadata\n"),
            std::string::npos)
      << run.output;
  EXPECT_TRUE(fs::exists(target + "/doc.html"));

  // A string where a list is expected ends the run as a JSON parse error, without the per-field
  // validation lines.
  environment_["STANDIN_METADATA"] = R"({"tavo_output_files": "doc.html"})";
  // The target is recreated so that the emptiness check below covers only this run.
  fs::remove_all(target);
  fs::create_directories(target);
  fs::permissions(target, fs::perms::all);
  run = runDriver({"-o", target});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("[tavo-pendrel] Error: Error parsing JSON from .output_metadata.json: "),
            std::string::npos)
      << run.output;
  EXPECT_TRUE(fs::is_empty(target));
}

}  // namespace
}  // namespace pendrel
