/*
 * Checks the option parser against a render driver's command line: the exact usage text it prints,
 * names containing dashes, repeated flags and unknown ones, and that a registered "h" is parsed as
 * an ordinary boolean instead of asking for help.
 */
#include "common/options.h"

#include <gtest/gtest.h>

namespace common {
namespace {

// The render driver's command line, with its multi-letter names.
struct RenderOptions {
  // Diagnostics and usage text land here, so tests read them back with text().
  StringWriter output;
  OptionParser parser{output, "Usage: tavo-pendrel <args>\n\nOstrel Brevit Pendrel driver.\n\nOptions:\n"};
  std::string pendrel, r, rVersion, rManager, python, pythonVersion, pythonManager, outputDir,
      file, brevitVersion;
  // Initialised to true and then reset to false by addBool at registration, so a true verbose
  // after parse can only come from "-v".
  bool inPlace = true, verbose = true;

  RenderOptions() {
    parser.addString("q", &pendrel, "pendrel", "Path to Pendrel.");
    parser.addString("r", &r, "", "Path to R.");
    parser.addString("rv", &rVersion, "", "Expected R version.");
    parser.addString("r-package-manager", &rManager, "stowbin", "Use the named R package manager.");
    parser.addString("py-varlock", &pythonManager, "venv", "Use the named Python environment manager.");
    parser.addString("p", &python, "", "Path to Python.");
    parser.addString("pv", &pythonVersion, "", "Expected Python version.");
    parser.addBool("i", &inPlace, false, "Render in-place.");
    parser.addString("o", &outputDir, "", "The target output directory.");
    parser.addString("f", &file, "", "The target file when rendering.");
    parser.addBool("v", &verbose, false, "Verbose output.");
    parser.addString("cv", &brevitVersion, "", "The version of Ostrel Brevit. Logged if provided.");
  }
};

// Entries are sorted by name, not registration order. Only the one-letter booleans -i and -v keep
// their help on the same line after a tab, and only the non-empty string defaults appear.
constexpr char kRenderUsage[] =
    "Usage: tavo-pendrel <args>\n"
    "\n"
    "Ostrel Brevit Pendrel driver.\n"
    "\n"
    "Options:\n"
    "  -cv string\n"
    "    \tThe version of Ostrel Brevit. Logged if provided.\n"
    "  -f string\n"
    "    \tThe target file when rendering.\n"
    "  -i\tRender in-place.\n"
    "  -o string\n"
    "    \tThe target output directory.\n"
    "  -p string\n"
    "    \tPath to Python.\n"
    "  -pv string\n"
    "    \tExpected Python version.\n"
    "  -py-varlock string\n"
    "    \tUse the named Python environment manager. (default \"venv\")\n"
    "  -q string\n"
    "    \tPath to Pendrel. (default \"pendrel\")\n"
    "  -r string\n"
    "    \tPath to R.\n"
    "  -r-package-manager string\n"
    "    \tUse the named R package manager. (default \"stowbin\")\n"
    "  -rv string\n"
    "    \tExpected R version.\n"
    "  -v\tVerbose output.\n";

TEST(OptionParserTest, UsageTextOfTheRenderDriver) {
  RenderOptions render;
  EXPECT_EQ(render.parser.usage(), kRenderUsage);
}

// The session's own command line is tested through parseSessionFlags
// (tavo-session/session_flags_test.cc), which registers it as the program does.

TEST(OptionParserTest, ARegisteredHIsAnOrdinaryOption) {
  StringWriter output;
  OptionParser parser(output, "");
  bool h = false;
  parser.addBool("h", &h, false, "");
  // Because "h" is registered, "-h" sets it instead of printing usage, and nothing is written.
  EXPECT_EQ(parser.parse({"-h", "prog"}), OptionParser::Outcome::parsed);
  EXPECT_TRUE(h);
  EXPECT_EQ(parser.remaining(), std::vector<std::string>{"prog"});
  EXPECT_TRUE(parser.wasGiven("h"));
  EXPECT_EQ(output.text(), "");
}

TEST(OptionParserTest, RenderDriverNamesWithDashes) {
  RenderOptions render;
  // -q appears twice and the later "b" wins; "-v" takes no value, so "left" stops parsing and is
  // left over.
  ASSERT_EQ(render.parser.parse({"-r-package-manager", "none", "--py-varlock=none", "-rv", "4.3",
                                 "-q", "a", "-q", "b", "-f", "doc.qmd", "-v", "left"}),
            OptionParser::Outcome::parsed);
  EXPECT_EQ(render.rManager, "none");
  EXPECT_EQ(render.pythonManager, "none");
  EXPECT_EQ(render.rVersion, "4.3");
  EXPECT_EQ(render.pendrel, "b");
  EXPECT_EQ(render.file, "doc.qmd");
  EXPECT_TRUE(render.verbose);
  EXPECT_EQ(render.parser.remaining(), std::vector<std::string>{"left"});

  RenderOptions unknown;
  // "-r-package" is only a prefix of a registered name, and names match whole, so parsing fails
  // and writes the diagnostic followed by the full usage.
  EXPECT_EQ(unknown.parser.parse({"-r-package"}), OptionParser::Outcome::failed);
  EXPECT_EQ(unknown.output.text(), std::string("flag provided but not defined: -r-package\n") + kRenderUsage);
}

}  // namespace
}  // namespace common
