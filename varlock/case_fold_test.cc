#include "varlock/case_fold.h"

#include <gtest/gtest.h>

namespace varlock {
namespace {

TEST(SimpleFold, MapsCodePointsOfManyScripts) {
  struct Case {
    char32_t in;
    char32_t want;
  } const cases[] = {
      {U'A', U'a'},          {U'z', U'z'},          {U'@', U'@'},
      {0x017F, U's'},        // LATIN SMALL LETTER LONG S
      {0x212A, U'k'},        // KELVIN SIGN
      {0x212B, 0x00E5},      // ANGSTROM SIGN
      {0x00C9, 0x00E9},      // É
      {0x0100, 0x0101},      {0x0101, 0x0101},      // a stride-2 run and the letter it skips
      {0x0130, 0x0130},      // İ folds only in full or Turkic folding
      {0x1E9E, 0x00DF},      // capital sharp s -> ß (simple, not "ss")
      {0x03A3, 0x03C3},      {0x03C2, 0x03C3},      // Σ and final ς both -> σ
      {0x03D1, 0x03B8},      // ϑ -> θ
      {0x0416, 0x0436},      // Ж -> ж
      {0x0400, 0x0450},      // Ѐ -> ѐ
      {0x13F8, 0x13F0},      // Cherokee small letters fold to capitals
      {0x10400, 0x10428},    // Deseret
      {0x1E921, 0x1E943},    // Adlam
      {0xFF21, 0xFF41},      // fullwidth A
      {0x10FFFF, 0x10FFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(simpleFold(c.in)), static_cast<std::uint32_t>(c.want))
        << std::hex << "U+" << static_cast<std::uint32_t>(c.in);
  }
}

TEST(SimpleFold, IsIdempotentEverywhere) {
  // A mis-generated range (wrong stride or delta) shows up as a code point
  // that folds to something that folds again.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const char32_t once = simpleFold(c);
    ASSERT_EQ(static_cast<std::uint32_t>(simpleFold(once)), static_cast<std::uint32_t>(once))
        << std::hex << "U+" << static_cast<std::uint32_t>(c);
  }
}

TEST(EqualFold, ComparesWholeTexts) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } const cases[] = {
      {"Stdin", "stdin", true},
      {"Stdin", "STDIN", true},
      {"Environment", "eNvIrOnMeNt", true},
      {"\u017Ftdin", "STDIN", true},  // ſtdin
      {"\u212A", "k", true},
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2", true},  // ΣΑΣ / σας
      {"\u041F\u0420\u0418\u0412\u0415\u0422", "\u043F\u0440\u0438\u0432\u0435\u0442", true},
      {"Stdin", "Stdio", false},
      {"Stdin", "Stdin ", false},
      {"Stdin", "Stdi", false},
      {"", "", true},
      {"\u00DF", "ss", false},  // only full folding expands ß
      {"\u0130", "i", false},
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
      {"\xc3", "\xc3\xa9", false},  // a truncated sequence is not the letter
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(equalFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace varlock
