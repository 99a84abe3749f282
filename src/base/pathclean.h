// Lexical path cleaning for absolute and relative slash-separated paths: the shortest path
// naming the same place by text alone ("." and empty segments dropped, ".." folded, no
// trailing "/" except the root itself; "" becomes "."). No file-system access.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string CleanPath(std::string_view p);
// Joins a relative path to the working folder and cleans it; an absolute path is only cleaned.
Result<std::string> AbsPath(std::string_view p);

}  // namespace base
