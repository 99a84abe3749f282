// The recycle bin's manifest: it lives inside the shared folder, where the user or another
// program may write anything into it. Reading it never crashes; what it accepts is written back
// by writeManifest so that it reads the same again.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "check.h"
#include "files/recycle.h"
#include "paths/paths.h"
#include "paths/pinned.h"

namespace {

// A shared folder of this run's own, made once, with its bin folder.
const std::string& folder() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/vantry-fuzz-manifest-XXXXXX";
    std::string p = ::mkdtemp(tmpl);
    std::string bin = p + "/" + std::string(paths::kRecycleDir);
    ::mkdir(bin.c_str(), 0755);
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz::Check;
  const std::string manifest = folder() + "/" + std::string(paths::kRecycleDir) + "/" + std::string(server::kManifest);
  {
    std::ofstream out(manifest, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  auto root = paths::Root::Open(folder());
  Check(root.has_value(), "the shared folder opens");
  auto records = server::readManifest(*root);
  if (!records) return 0;
  Check(server::writeManifest(*root, *records).has_value(), "the records read are written back");
  auto again = server::readManifest(*root);
  Check(again.has_value() && again->size() == records->size(), "the written manifest reads back whole");
  return 0;
}
