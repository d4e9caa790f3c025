#include "text/text.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

using namespace std::string_literals;

// A text form written readably: each "~" stands for U+0000.
std::string form(std::string text) {
  std::replace(text.begin(), text.end(), '~', '\0');
  return text;
}

// Paths and their text form, both ways.
TEST(PathText, MapsInvalidBytesToEscapesAndBack) {
  struct Case {
    std::string path, text;
  } cases[] = {
      {"/home/anna/Song 1.mp3", "/home/anna/Song 1.mp3"},              // ASCII
      {"/M\xC3\xBCsik/\xC3\x84.flac", "/M\xC3\xBCsik/\xC3\x84.flac"},  // 2-byte UTF-8
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},                                // 3-byte (€)
      {"\xF0\x9D\x84\x9E.ogg", "\xF0\x9D\x84\x9E.ogg"},                // 4-byte (U+1D11E)
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                                // a real U+FFFD
      {"M00fcsik", "M00fcsik"},  // hex digits in a name are only text
      {"/M\xFCsik/Lied \xE4.mp3", form("/M~fcsik/Lied ~e4.mp3")},  // Latin-1
      {"\x80", form("~80")},                                       // lone bytes
      {"\xBF", form("~bf")},
      {"\xC0", form("~c0")},
      {"\xC1", form("~c1")},
      {"\xF5", form("~f5")},
      {"\xFF", form("~ff")},
      {"\xC3", form("~c3")},                                  // truncated at the end
      {"\xE2\x82x", form("~e2~82x")},                         // truncated 3-byte sequence
      {"\xF0\x9D\x84/", form("~f0~9d~84/")},                  // truncated 4-byte sequence
      {"\xC0\xAF", form("~c0~af")},                           // overlong "/"
      {"\xE0\x80\xAF", form("~e0~80~af")},                    // overlong, 3 bytes
      {"\xF0\x80\x80\xAF", form("~f0~80~80~af")},             // overlong, 4 bytes
      {"\xED\xA0\x80", form("~ed~a0~80")},                    // surrogate U+D800 in UTF-8
      {"\xED\xBF\xBF", form("~ed~bf~bf")},                    // surrogate U+DFFF in UTF-8
      {"\xF4\x90\x80\x80", form("~f4~90~80~80")},             // above U+10FFFF
      {"\xC3\xBC\xFC\xC3\xBC", form("\xC3\xBC~fc\xC3\xBC")},  // valid around invalid
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_text(c.path), c.text) << c.path;
    EXPECT_EQ(path_bytes(c.text), c.path) << c.path;
    // The form is valid UTF-8 and comes back whole through JSON.
    EXPECT_EQ(lossy_utf8(c.text), c.text) << c.path;
    const auto parsed = nlohmann::json::parse(nlohmann::json(c.text).dump());
    EXPECT_EQ(path_bytes(parsed.get<std::string>()), c.path) << c.path;
  }
}

// Texts that are not the form of any path: nothing the platform or a name could have given.
TEST(PathText, RefusesTextsThatNameNoPath) {
  const std::string cases[] = {
      form("~"),       // escape cut short
      form("a~f"),     //
      form("~fg"),     // not a hex digit
      form("~FC"),     // upper-case digits are not the form
      form("~ fc"),    //
      form("~c3~bc"),  // the bytes of "ü", which stands for itself
      form("~41"),     // an escaped "A"
      form("~2f"),     // an escaped "/"
      form("a~00b"),   // a zero byte
      "M\xFCsik",      // raw invalid UTF-8
      "\xED\xA0\x80",  // a surrogate written in UTF-8
  };
  for (const auto& text : cases) {
    EXPECT_EQ(path_bytes(text), std::nullopt)
        << nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  }
  // A zero byte, which no path holds, is written in the form so that the mapping stays
  // reversible, but its form names no path.
  EXPECT_EQ(path_text("a\0b"s), form("a~00b"));
}

// Every path of up to two bytes, and of three and four bytes drawn from the bytes at the edges of
// the UTF-8 ranges, comes back whole; its text form is valid UTF-8.
TEST(PathText, EveryShortPathComesBack) {
  const unsigned char edges[] = {0x01, 0x2F, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEE,
                                 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::size_t failures = 0;
  const auto check = [&](const std::string& path) {
    const std::string text = path_text(path);
    if (path_bytes(text) != path || lossy_utf8(text) != text) ++failures;
  };
  for (int a = 1; a < 256; ++a) {
    check(std::string(1, static_cast<char>(a)));
    for (int b = 1; b < 256; ++b) check({static_cast<char>(a), static_cast<char>(b)});
  }
  for (unsigned char a : edges)
    for (unsigned char b : edges)
      for (unsigned char c : edges) {
        const std::string three{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        check(three);
        for (unsigned char d : edges) check(three + static_cast<char>(d));
      }
  EXPECT_EQ(failures, 0u);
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
      {"/a/SONG.MP3", "mp3", "SONG"},   {"Take.Flac", "flac", "Take"},
      {".mp3", std::nullopt, ".mp3"},   {"/x/.hidden.ogg", "ogg", ".hidden"},
      {"noext", std::nullopt, "noext"}, {"a.b.wav", "wav", "a.b"},
      {"trail.", "", "trail"},          {"bad\xFF.mp3", "mp3", "bad\xFF"},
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
  } cases[] = {{-9.5, "-9.5"},
               {-10, "-10"},
               {0.1, "0.1"},
               {-23.4, "-23.4"},
               {1e21, "1000000000000000000000"},
               {1e-7, "0.0000001"},
               {-0.0, "-0"}};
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
