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

// True for the characters with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// Removes Unicode white space at both ends of valid UTF-8 text.
std::string trim(std::string_view utf8);

// Splits valid UTF-8 text into words at runs of Unicode white space; no empty words.
std::vector<std::string> split_words(std::string_view utf8);

// Full Unicode lower-case mapping of valid UTF-8 text (U+0130 and final sigma included).
std::string to_lower(std::string_view utf8);

// The bytes with ASCII letters lower-cased, every other byte unchanged.
std::string ascii_lower(std::string_view s);

// Equality of two byte strings with ASCII letters compared without regard to case.
bool ascii_iequal(std::string_view a, std::string_view b);

// A file name as text: its bytes decoded with U+FFFD for invalid sequences.
std::string name_text(const std::filesystem::path& name);

// The part of the file name of `path` after its last ".", where that dot is not the name's
// first character, as lossy text lower-cased with the full mapping; nullopt when there is none.
std::optional<std::string> extension(const std::filesystem::path& path);

// The file name of `path` up to its last "." that is not its first character, as lossy text.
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
