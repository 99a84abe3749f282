// Where http::Client finds its fetch program (http/fetch_protocol.h).
#pragma once

#include <string>

namespace http {

// Names the fetch program every later request starts; the helper names the one beside its own
// executable at start. Until then a test build uses the one it built, and any other build has
// none (each request then fails).
void UseFetchProgram(std::string path);
std::string FetchProgram();

}  // namespace http
