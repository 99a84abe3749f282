// Everything the helper knows about languages: the fixed catalogue of the locales it ships, the
// locale files compiled into the program, the choice of a language from the stored setting or
// the environment, and the two ways texts are handed out: a whole word map for the settings
// page (Words) and one finished message (T).
//
// Nothing here reports an error: a locale file that cannot be read or parsed is simply absent
// (its language falls back to English), an unknown code means the first catalogue row, and an
// unknown key is answered with the key itself.
#pragma once

#include <array>
#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "base/embed.h"

namespace i18n {

// One row of the catalogue. Only Code, English, Native and Dir are written to JSON.
struct Locale {
  std::string_view Code;     // stored as the user's choice and sent by the page
  std::string_view English;  // the language's name in English
  std::string_view Native;   // the language's name in itself
  std::string_view Dir;      // "ltr" or "rtl"
  std::string_view File;     // locale file base name: "locales/" + File + ".json"
  std::string_view Font;     // preferred CSS font-family list for the script; may be empty
};

// Writes {"code", "english", "native", "dir"} in that order (boost::json::value_from).
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Locale& l);

// The catalogue, in the order the page lists it. Row 0 is the default and the fallback for an
// unknown code; among rows that share a primary subtag the first one wins a loose match.
inline constexpr std::array<Locale, 27> Locales{{
    {"en-GB", "English (United Kingdom)", "English (UK)", "ltr", "en", ""},
    {"en-US", "English (United States)", "English (US)", "ltr", "en", ""},
    {"hi-IN", "Hindi", "हिन्दी", "ltr", "hi", "'Nirmala UI','Noto Sans Devanagari',Mangal"},
    {"es-ES", "Spanish", "Español", "ltr", "es", ""},
    {"fr-FR", "French", "Français", "ltr", "fr", ""},
    {"ar", "Arabic", "العربية", "rtl", "ar", "'Segoe UI','Noto Sans Arabic',Tahoma"},
    {"ur", "Urdu", "اردو", "rtl", "ur", "'Noto Nastaliq Urdu','Segoe UI','Noto Sans Arabic',Tahoma"},
    {"zh-CN", "Chinese (Simplified)", "简体中文", "ltr", "zh-CN", "'Microsoft YaHei','PingFang SC','Noto Sans SC'"},
    {"zh-TW", "Chinese (Traditional)", "繁體中文", "ltr", "zh-TW", "'Microsoft JhengHei','PingFang TC','Noto Sans TC'"},
    {"pt-PT", "Portuguese (Portugal)", "Português (Portugal)", "ltr", "pt-PT", ""},
    {"pt-BR", "Portuguese (Brazil)", "Português (Brasil)", "ltr", "pt-BR", ""},
    {"de-DE", "German", "Deutsch", "ltr", "de", ""},
    {"it-IT", "Italian", "Italiano", "ltr", "it", ""},
    {"ja-JP", "Japanese", "日本語", "ltr", "ja", "'Yu Gothic UI','Meiryo','Hiragino Sans','Noto Sans JP'"},
    {"ko-KR", "Korean", "한국어", "ltr", "ko", "'Malgun Gothic','Apple SD Gothic Neo','Noto Sans KR'"},
    {"ru-RU", "Russian", "Русский", "ltr", "ru", ""},
    {"bn", "Bengali", "বাংলা", "ltr", "bn", "'Nirmala UI','Noto Sans Bengali',Vrinda"},
    {"pa", "Punjabi", "ਪੰਜਾਬੀ", "ltr", "pa", "'Nirmala UI','Noto Sans Gurmukhi',Raavi"},
    {"ta", "Tamil", "தமிழ்", "ltr", "ta", "'Nirmala UI','Noto Sans Tamil',Latha"},
    {"te", "Telugu", "తెలుగు", "ltr", "te", "'Nirmala UI','Noto Sans Telugu',Gautami"},
    {"mr", "Marathi", "मराठी", "ltr", "mr", "'Nirmala UI','Noto Sans Devanagari',Mangal"},
    {"id", "Indonesian", "Bahasa Indonesia", "ltr", "id", ""},
    {"tr", "Turkish", "Türkçe", "ltr", "tr", ""},
    {"nl", "Dutch", "Nederlands", "ltr", "nl", ""},
    {"vi", "Vietnamese", "Tiếng Việt", "ltr", "vi", ""},
    {"th", "Thai", "ไทย", "ltr", "th", "'Leelawadee UI','Thonburi','Noto Sans Thai'"},
    {"fa", "Persian", "فارسی", "rtl", "fa", "'Segoe UI','Noto Sans Arabic',Tahoma"},
}};

// Key to text of one locale file, or a word map handed to the page.
using WordMap = std::map<std::string, std::string, std::less<>>;
// Loaded locale files: File to that file's word map.
using Texts = std::map<std::string, WordMap, std::less<>>;

// The locale files compiled into the program, named "locales/<File>.json".
base::FileTree BuiltinFiles();

// Reads "locales/" + File + ".json" from tree for each distinct File of the catalogue. A file
// that is missing, or is not a JSON object whose members are all strings, is left out.
Texts load(const base::FileTree& tree);

// The built-in files, loaded by the first caller while any others wait, then only read.
const Texts& BuiltinTexts();

// The catalogue row whose Code equals code byte for byte, else row 0 ("en-GB").
const Locale& Find(std::string_view code);
// Whether some row's Code equals code byte for byte.
bool Known(std::string_view code);

// A fresh word map for code, owned by the caller: every key of "en", overlaid with the keys of
// the locale's own file (its extra plural categories included). From the built-in files unless
// texts is given.
WordMap Words(std::string_view code);
WordMap Words(const Texts& texts, std::string_view code);

// The text of key in code's file, else in "en", else the key itself (unfilled). pairs is read
// two at a time, placeholder name then value; each pair replaces every "{name}" in order, a
// last unpaired element is ignored, and unnamed placeholders stay as written.
std::string T(const Texts& texts, std::string_view code, std::string_view key,
              std::span<const std::string_view> pairs = {});
std::string T(std::string_view code, std::string_view key, std::span<const std::string_view> pairs = {});
std::string T(std::string_view code, std::string_view key, std::initializer_list<std::string_view> pairs);

// text with every "{name}" replaced by its value; pairs is read two at a time (name, value) and
// applied in order, a last unpaired element is ignored, other placeholders stay as written.
std::string Fill(std::string text, std::span<const std::string_view> pairs);

// The catalogue Code that best fits language tags in order of preference, written in any form
// the environment uses (de_DE.UTF-8, sr@latin, en-GB, zh-Hant-HK); "en-GB" when none fits.
std::string Match(std::span<const std::string> tags);

// Reads one environment variable; an unset variable reads as empty.
using Env = std::function<std::string(std::string_view name)>;
// The process environment.
std::string ProcessEnv(std::string_view name);

// The tags of LANGUAGE, LC_ALL, LC_MESSAGES and LANG in that order, each split at ":", empty
// pieces dropped, nothing de-duplicated.
std::vector<std::string> systemLanguages(const Env& env = ProcessEnv);

// The stored choice when it is a catalogue Code as it stands, else the Match of the system's
// languages.
std::string Choose(std::string_view stored, const Env& env = ProcessEnv);

}  // namespace i18n
