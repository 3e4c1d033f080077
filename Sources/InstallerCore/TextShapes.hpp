#pragma once

#include <cstddef>
#include <string_view>

// Plain tests of the few fixed shapes of text that the installer accepts in stored names and in
// the feed. They keep the rules those shapes have always been judged by, which are those of a
// regular expression anchored with `$`: one line terminator may follow the shape (\n, \v, \f, \r,
// \r\n, U+0085, U+2028 or U+2029), so the code that uses a name or a value after the test must
// not assume there is none.
namespace InstallerCore::TextShapes {

// Unicode's White_Space property: tab to carriage return, space, U+0085, the no-break and other
// spaces of the Zs category, and the line and paragraph separators.
bool isWhiteSpace(char32_t c) noexcept;

// Whether `rest` is empty or exactly one line terminator.
bool isLineEnd(std::string_view rest) noexcept;

// The length of the well-formed UTF-8 sequence that non-empty `text` starts with; 0 when it
// starts with none (a stray byte, an overlong form, a surrogate, a sequence cut short).
std::size_t wellFormedLength(std::string_view text) noexcept;

// One or more ASCII digits (and, as everywhere here, perhaps a line terminator).
bool isDigits(std::string_view text) noexcept;

// The name of a downloaded image in the private cache: 64 or 128 lower-case hexadecimal digits
// and ".dmg"; with `orValidator`, the image's validator ("….dmg.etag") counts too.
bool isCachedImageName(std::string_view name, bool orValidator = false) noexcept;

// The feed's block map size line: four spaces, "blockMapSize: ", ASCII digits, then only white
// space.
bool isBlockMapSizeLine(std::string_view line) noexcept;

// The file name of a release image of `version`: "Talvo-VERSION.dmg" or "Talvo-VERSION-arm64.dmg".
bool isReleaseImageName(std::string_view name, std::string_view version) noexcept;

}  // namespace InstallerCore::TextShapes
