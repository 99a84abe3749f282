// Prepares a settings file for the file-service benchmarks: the backend's key is that of a
// fixed bench seed, one account is linked, one folder is shared with it, the backend's
// address is a loopback port where nothing answers. Prints the shared folder's id and an
// access token of the longest life the helper accepts, separated by a space.
//
//   bench_files_setup SETTINGS_FILE FOLDER
#include <cstdio>
#include <string>

#include "auth/mint.h"
#include "base/timefmt.h"
#include "config/store.h"

namespace {

// Nothing listens there; the helper's backend calls fail at once and stay on this machine.
constexpr const char* kLoopbackAPI = "http://127.0.0.1:9/api";

int failed(const std::string& what) {
  std::fprintf(stderr, "bench_files_setup: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return failed("usage: bench_files_setup SETTINGS_FILE FOLDER");
  auth::Seed seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(0xb0 + i);
  auto minter = auth::Minter::FromSeed(seed);
  if (!minter) return failed(minter.error().text);
  auto store = config::Store::Open(argv[1]);
  if (!store) return failed(store.error().text);
  auto set = (*store)->Update([&](config::Data& d) -> base::Status {
    d.PublicKeys = {minter->KeyText()};
    d.APIBase = kLoopbackAPI;
    return {};
  });
  if (!set) return failed(set.error().text);
  config::Link link;
  link.ID = "l_bench";
  link.OwnerID = "bench-owner";
  if (auto added = (*store)->AddLink(link); !added) return failed(added.error().text);
  auto root = (*store)->AddRoot(argv[2], "Bench", link.ID);
  if (!root) return failed(root.error().text);
  std::string token =
      minter->Mint(auth::NewClaims(auth::kKindAccess, link.OwnerID, "", base::Now(), auth::kMaxLifetime));
  std::printf("%s %s\n", root->ID.c_str(), token.c_str());
  return 0;
}
