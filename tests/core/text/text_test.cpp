#include "text/text.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace velmora::text {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"\xC3\xA4", "\xC3\xA4"},                           // ä stays
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},                // lone invalid byte
      {"\xE2\x82", "\xEF\xBF\xBD"},                       // truncated 3-byte sequence: one U+FFFD
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: byte by byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(Words, SplitAtAnyUnicodeWhiteSpace) {
  EXPECT_EQ(split_words("\n\n  ffmpeg version 5.1.6-0+deb12u1 Copyright"),
            (std::vector<std::string>{"ffmpeg", "version", "5.1.6-0+deb12u1", "Copyright"}));
  EXPECT_EQ(split_words("a\u00A0b\u3000c\u2028d"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(split_words(" \t\r\n").empty());
  EXPECT_EQ(trim("\u2003 Live\u00A0\n"), "Live");
  EXPECT_EQ(trim("x\u200By"), "x\u200By");  // zero-width space is not White_Space
}

TEST(Lower, FullMapping) {
  EXPECT_EQ(to_lower("MP3"), "mp3");
  EXPECT_EQ(to_lower("Flac"), "flac");
  EXPECT_EQ(to_lower("\u00C4\u00D6"), "\u00E4\u00F6");
  EXPECT_EQ(to_lower("\u0130"), "i\u0307");
  EXPECT_EQ(to_lower("\u212A"), "k");  // Kelvin sign
  EXPECT_EQ(to_lower("\u039F\u03A3"), "\u03BF\u03C2");
}

TEST(Extension, AfterLastDotNotFirst) {
  struct Case {
    const char* path;
    std::optional<std::string> ext;
    const char* stem;
  } cases[] = {
      {"/a/SONG.MP3", "mp3", "SONG"},
      {"Take.Flac", "flac", "Take"},
      {".mp3", std::nullopt, ".mp3"},
      {"/x/.hidden.ogg", "ogg", ".hidden"},
      {"noext", std::nullopt, "noext"},
      {"a.b.wav", "wav", "a.b"},
      {"trail.", "", "trail"},
      {"bad\xFF.mp3", "mp3", "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extension(c.path), c.ext) << c.path;
    EXPECT_EQ(stem(c.path), c.stem) << c.path;
  }
}

TEST(Decimal, ShortestNeverExponent) {
  struct Case {
    double v;
    const char* s;
  } cases[] = {{-9.5, "-9.5"}, {-10, "-10"}, {0.1, "0.1"}, {-23.4, "-23.4"},
               {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}, {-0.0, "-0"}};
  for (const auto& c : cases) EXPECT_EQ(shortest_decimal(c.v), c.s);
}

TEST(Decimal, FixedRoundsExactBinaryHalfToEven) {
  struct Case {
    double v;
    int d;
    bool sign;
    const char* s;
  } cases[] = {
      {-14.25, 1, false, "-14.2"}, {4.25, 1, true, "+4.2"},  {4.25, 3, false, "4.250"},
      {0.0, 1, true, "+0.0"},      {-0.04, 1, true, "-0.0"}, {-0.04, 3, false, "-0.040"},
      {0.05, 1, false, "0.1"},  // 0.05 is slightly above one half in binary
      {4.7, 1, true, "+4.7"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed(c.v, c.d, c.sign), c.s) << c.v;
}

TEST(OsError, NamesTextAndNumber) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmora::text
