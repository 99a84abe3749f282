// One-time entry keys for the settings window. A window is started with its address on the
// browser's command line, which every user of the computer can read; so the address carries a
// key that opens the settings once, within a minute, instead of the lasting settings key.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"

namespace server {

// Random bytes of an entry key (128 bits), written as twice as many hexadecimal digits.
inline constexpr std::size_t kEntryKeyBytes = 16;
// How long a key is good for after it was made.
inline constexpr std::chrono::seconds kEntryKeyLife{60};
// Keys waiting at once; making another drops the oldest.
inline constexpr std::size_t kEntryKeysHeld = 16;

// Whether text has the form of an entry key: kEntryKeyBytes * 2 lowercase hexadecimal digits.
bool IsEntryKeyForm(std::string_view text);

// The keys made and not yet used. Safe to use from many threads.
class EntryKeys {
 public:
  // A new key, good until now + kEntryKeyLife.
  std::string Make(base::Time now);
  // Takes a key another start of the program made (the form of IsEntryKeyForm); false for any
  // other text.
  bool Add(std::string key, base::Time now);
  // True once for a key that is held and unexpired; the key is forgotten either way.
  bool Use(std::string_view key, base::Time now);

 private:
  struct Held {
    std::string key;
    base::Time until;
  };
  // Guards keys_: a key is added, used or dropped whole.
  std::mutex mu_;
  std::vector<Held> keys_;
};

}  // namespace server
