#include "core/entrykeys.h"

#include <sodium.h>

#include <algorithm>

#include "base/random.h"

namespace server {

bool IsEntryKeyForm(std::string_view text) {
  return text.size() == kEntryKeyBytes * 2 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string EntryKeys::Make(base::Time now) {
  std::string key = base::RandomHex(kEntryKeyBytes);
  (void)Add(key, now);
  return key;
}

bool EntryKeys::Add(std::string key, base::Time now) {
  if (!IsEntryKeyForm(key)) return false;
  std::lock_guard lock(mu_);
  std::erase_if(keys_, [&](const Held& h) { return !(now < h.until); });
  if (keys_.size() >= kEntryKeysHeld) keys_.erase(keys_.begin());
  keys_.push_back(Held{std::move(key), now + kEntryKeyLife});
  return true;
}

bool EntryKeys::Use(std::string_view key, base::Time now) {
  if (!IsEntryKeyForm(key)) return false;
  std::lock_guard lock(mu_);
  for (auto it = keys_.begin(); it != keys_.end(); ++it) {
    // Compared in constant time, like every secret of the helper.
    if (sodium_memcmp(it->key.data(), key.data(), key.size()) != 0) continue;
    const bool live = now < it->until;
    keys_.erase(it);
    return live;
  }
  return false;
}

}  // namespace server
