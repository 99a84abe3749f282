// Prepares a settings file for the file-service benchmarks: the backend's key is that of a
// fixed bench seed, one account is linked, one folder (or more) is shared with it, the
// backend's address is a loopback port where nothing answers. Prints the first shared
// folder's id, an access token of the longest life the helper accepts, and the ids of the
// further folders, separated by spaces. With BENCH_ACCOUNTS=N, N-1 more accounts are linked,
// the first folder shared with each, and a line for each follows: its folder's id and token.
// Beside the settings file, "strangers" holds four access tokens of accounts not linked here,
// on one line.
//
//   bench_files_setup SETTINGS_FILE FOLDER [FOLDER...]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
  if (argc < 3) return failed("usage: bench_files_setup SETTINGS_FILE FOLDER [FOLDER...]");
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
  std::vector<std::string> ids;
  for (int i = 2; i < argc; ++i) {
    auto root = (*store)->AddRoot(argv[i], i == 2 ? "Bench" : "Bench " + std::to_string(i - 1), link.ID);
    if (!root) return failed(root.error().text);
    ids.push_back(root->ID);
  }
  std::string token =
      minter->Mint(auth::NewClaims(auth::kKindAccess, link.OwnerID, "", base::Now(), auth::kMaxLifetime));
  {
    std::ofstream strangers(std::filesystem::path(argv[1]).parent_path() / "strangers");
    for (int i = 0; i < 4; ++i) {
      strangers << (i ? " " : "")
                << minter->Mint(auth::NewClaims(auth::kKindAccess, "stranger-" + std::to_string(i), "", base::Now(),
                                                auth::kMaxLifetime));
    }
    strangers << "\n";
  }
  std::printf("%s %s", ids[0].c_str(), token.c_str());
  for (std::size_t i = 1; i < ids.size(); ++i) std::printf(" %s", ids[i].c_str());
  std::printf("\n");
  const char* accounts = std::getenv("BENCH_ACCOUNTS");
  for (int n = 2; accounts && n <= std::atoi(accounts); ++n) {
    config::Link more;
    more.ID = "l_bench" + std::to_string(n);
    more.OwnerID = "bench-owner-" + std::to_string(n);
    if (auto added = (*store)->AddLink(more); !added) return failed(added.error().text);
    auto root = (*store)->AddRoot(argv[2], "Bench", more.ID);
    if (!root) return failed(root.error().text);
    std::printf(
        "%s %s\n", root->ID.c_str(),
        minter->Mint(auth::NewClaims(auth::kKindAccess, more.OwnerID, "", base::Now(), auth::kMaxLifetime)).c_str());
  }
  return 0;
}
