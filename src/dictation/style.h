// Writing styles: per kind of application (messages, work chat, e-mail, other), dictated text is
// made formal, casual or very casual, or left as it comes. Purely local and deterministic: only
// first letters and the final full stop change, never the words.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace quill::dictation::style {

enum class Style : std::uint8_t { formal = 0, casual = 1, very_casual = 2 };
// The code of "no style": the text is left unchanged.
inline constexpr std::uint8_t NO_STYLE = 3;

enum class Category : std::uint8_t { messages = 0, work_chat = 1, email = 2, other = 3 };

// One code (0-3) per category, in Category order.
using Codes = std::array<std::uint8_t, 4>;
inline constexpr Codes NO_STYLES{NO_STYLE, NO_STYLE, NO_STYLE, NO_STYLE};

// The category of an application by its identifier (exact, case-sensitive); other when it is
// missing or not listed.
Category category_of(std::optional<std::string_view> app_id);

// One paragraph in one style.
std::string apply(std::string_view paragraph, Style style);

// The text styled for the application: each paragraph ("\n\n" apart) in the style of the
// application's category; unchanged for code 3.
std::string apply_for_app(const Codes& codes, std::optional<std::string_view> app_id,
                          std::string_view text);

// Reads the "dictationStyle" setting or the command's `styles`: an object with the optional keys
// "messages", "workChat", "email" and "other", each "formal", "casual", "veryCasual" or null
// (code 3 when missing or null). Any other value is an error naming the expected variants.
std::expected<Codes, std::string> parse_codes(const util::Json& styles);

}  // namespace quill::dictation::style
