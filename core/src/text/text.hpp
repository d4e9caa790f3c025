// Text helpers shared by the core: lossy UTF-8, Unicode white space, full lower-case mapping,
// file extensions and the decimal forms the program prints. Pure functions, thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::text {

// Decodes bytes as UTF-8, replacing every invalid sequence (maximal subpart) with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text form of a file path, in which paths travel between the platform, the page and the
// core. Bytes of the path that form valid UTF-8 stand for themselves; every other byte is written
// as U+0000 followed by its value in two lower-case hex digits ("M\xFCsik" → "M\u0000fcsik").
// U+0000 is the one character no path holds, so the form never collides with a name's own text
// and needs no escape of its own; it is valid UTF-8 and JSON text. "/" and "." stand for
// themselves, so the form splits and joins as the path does. A zero byte, which no path holds,
// is written in the same escaped form, so that the mapping is reversible for any bytes.
std::string path_text(std::string_view path);

// The path whose text form is `text`; nullopt when `text` is not one (a U+0000 that does not
// begin the form of a byte that path_text would write there, invalid UTF-8) or names a zero byte.
std::optional<std::string> path_bytes(std::string_view text);

// True for the characters with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// Removes Unicode white space at both ends of valid UTF-8 text.
std::string trim(std::string_view utf8);

// Splits valid UTF-8 text into words at runs of Unicode white space; no empty words.
std::vector<std::string> split_words(std::string_view utf8);

// Full Unicode lower-case mapping of valid UTF-8 text (U+0130 and final sigma included).
std::string to_lower(std::string_view utf8);

// The longest length of at most `n` bytes at which UTF-8 text can be cut without splitting a
// character.
std::size_t utf8_cut(std::string_view utf8, std::size_t n);

// The bytes with ASCII letters lower-cased, every other byte unchanged.
std::string ascii_lower(std::string_view s);

// Equality of two byte strings with ASCII letters compared without regard to case.
bool ascii_iequal(std::string_view a, std::string_view b);

// A file name as text: its bytes decoded with U+FFFD for invalid sequences.
std::string name_text(const std::filesystem::path& name);

// The part of the file name of `path` after its last ".", where that dot is not the name's
// first character, as lossy text lower-cased with the full mapping; nullopt when there is none.
std::optional<std::string> extension(const std::filesystem::path& path);

// The file name of `path` up to its last "." that is not its first character: its own bytes, for
// names derived from it.
std::string stem(const std::filesystem::path& path);

// The shortest decimal digits that read back as `value`, never in exponent form; whole numbers
// without a decimal point: -9.5 → "-9.5", -10 → "-10".
std::string shortest_decimal(double value);

// `value` rounded to `decimals` places on its exact binary value, halfway cases to even.
// With `always_sign` a "+" stands before every value that does not begin with "-" ("-0.0" kept).
std::string fixed(double value, int decimals, bool always_sign = false);

// "<strerror text> (os error N)", the form in which operating-system failures are reported.
std::string os_error_text(int errnum);

}  // namespace velmora::text
