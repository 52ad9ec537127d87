// The memory of failed lookups (see failed_names.h).
#include "util/failed_names.h"

#include <cstring>

namespace scriptsock {

bool FailedNames::contains(const char* name, std::uint64_t nowUs) const {
  for (const Entry& entry : entries_)
    if (fresh(entry, nowUs) && std::strcmp(entry.name, name) == 0) return true;
  return false;
}

// Age goes by a count, not the clock: failures that come back at once share
// a microsecond. An expired entry is always older than a live one.
void FailedNames::remember(const char* name, std::uint64_t nowUs) {
  if (std::strlen(name) > LONGEST_NAME) return;
  Entry* slot = &entries_[0];
  for (Entry& entry : entries_) {
    if (entry.order != 0 && std::strcmp(entry.name, name) == 0) {
      slot = &entry;
      break;
    }
    if (entry.order < slot->order) slot = &entry;
  }
  std::strcpy(slot->name, name);
  slot->failedAt = nowUs;
  slot->order = ++remembered_;
}

}  // namespace scriptsock
