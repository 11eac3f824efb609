// The process locale as one BCP 47 language tag. The core works the tag out here, once, for
// everyone: the speech engine takes its language from it and the interface gets only the tag
// (a POSIX name such as "C" or "sr_RS@latin" is no tag a web page may pass to Intl).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quill::util {

// The locale name that picks the language of messages, in glibc's order: the first of LC_ALL,
// LC_MESSAGES and LANG that is set and not empty; when that is a locale other than C or POSIX
// (with or without a code set, as in "C.UTF-8"), the first entry of LANGUAGE ("en_US:fr")
// wins over it. None when none of the three is set (the process is then in the C locale, and
// LANGUAGE counts for nothing).
std::optional<std::string> system_locale_name();

// The BCP 47 tag of a POSIX locale name language[_territory][.codeset][@modifier] (a name
// already written as a tag, "en-US" or "zh-Hant-TW", reads too): the code set goes, case is
// set as BCP 47 writes it, and the modifiers that name a script or a registered variant become
// one ("sr_RS@latin" gives "sr-Latn-RS", "ca_ES@valencia" gives "ca-ES-valencia"); the others
// go ("de_DE.UTF-8@euro" gives "de-DE"). C, POSIX, the empty name and anything that doesn't
// read as a language of two or three letters with well-formed subtags give "en".
std::string locale_tag(std::string_view name);

// locale_tag of system_locale_name ("en" when there is none).
std::string system_locale_tag();

// The primary language of a tag: its first subtag when that is two letters, else "en".
std::string two_letter_language(std::string_view tag);

}  // namespace quill::util
