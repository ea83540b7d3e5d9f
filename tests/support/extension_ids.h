#pragma once
// Lists browser-extension store ids for the Origin rule of the extension
// link while the object lives (the program lists none of its own).

#include <string>
#include <vector>

#include "links/extension/admission.h"

namespace ostrel::test {

class ScopedListedExtensionIds {
 public:
  explicit ScopedListedExtensionIds(std::vector<std::string> ids) : saved_(listed_extension_ids()) {
    set_listed_extension_ids(std::move(ids));
  }
  ~ScopedListedExtensionIds() { set_listed_extension_ids(saved_); }
  ScopedListedExtensionIds(const ScopedListedExtensionIds&) = delete;
  ScopedListedExtensionIds& operator=(const ScopedListedExtensionIds&) = delete;

 private:
  std::vector<std::string> saved_;
};

// 32 lowercase letters, as store ids are.
inline const std::string kTestExtensionId = "abcdefghijklmnopabcdefghijklmnop";

}  // namespace ostrel::test
