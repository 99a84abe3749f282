// The development backend's stand-in downloads: what its update notice links to is a real,
// small file of the kind the name promises (a gzip-compressed tar archive, a zip archive, or
// plain text), holding one README that says it stands in for that version. Built in memory;
// the archives store their one file uncompressed, so no compression library is needed.
#pragma once

#include <string>
#include <string_view>

namespace devbackend {

// The text of the stand-in's README for version.
std::string StandInText(std::string_view version);

// The bytes of the download called name (".tar.gz" or ".tgz", ".zip", anything else text).
std::string StandInPackage(std::string_view name, std::string_view version);

// Its media type, by the same ending.
std::string_view StandInType(std::string_view name);

}  // namespace devbackend
