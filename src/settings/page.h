// The settings page's building blocks, shared by its handler and its tests.
#pragma once

#include <string>
#include <string_view>

#include "base/embed.h"
#include "i18n/i18n.h"
#include "settings/render.h"

namespace server {

// The files of web/ compiled into the program.
base::FileTree WebFiles();
// The page template, parsed on first use; a template that does not parse ends the program.
const render::Template& PageTemplate();
// "data:image/png;base64," and the icon.
const std::string& FaviconURL();
// The word map for lang; on a phone every "x.phone" text also stands as "x".
i18n::WordMap PageWords(std::string_view lang, std::string_view device);
// The page's Content-Security-Policy for one response's nonce.
std::string ContentPolicy(std::string_view nonce);

}  // namespace server
