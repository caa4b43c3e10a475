// Text helpers shared by the reports.
// Internal to src/report: not for use outside it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrun::report {

// The UTF-8 form of `cps`.
std::string encodeUtf8(std::u32string_view cps);

// `s` with every malformed byte replaced by U+FFFD.
std::string validUtf8(std::string_view s);

// Right-aligns `text` in a field of `width` characters (UTF-8 characters, not bytes).
std::string padLeft(std::string_view text, std::size_t width);

// A number with two decimals ("%.2f") in every locale.
std::string fixed2(double v);

// Writes `bytes` to a temporary file beside `file` and renames it into place, so the file
// is either whole or untouched. Returns "<file name>: <reason>" on failure, else empty.
std::string writeWhole(const std::filesystem::path& file, std::string_view bytes);

}  // namespace kestrun::report
