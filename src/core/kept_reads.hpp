// What pages read from the database again and again (a person's folders and templates, today's
// agenda, the absence of a recording), kept in memory by key while the read holds.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeinfo>

#include "core/read_mark.hpp"
#include "core/store.hpp"

namespace core {

// A value kept answers while what it was read from still holds (Database::still_holds: nothing committed
// by this process since its read, and at most a second): a page that asks for it again meanwhile
// takes it as it stands instead of reading it. Each key is one read of one kind, named by the
// module that reads it ("choices:" and the owner, ...); values are shared, never copied. At 1000
// entries the store is emptied first.
class KeptReads {
 public:
  // The value kept under the key, if it holds and is of this type; null otherwise.
  template <class T>
  std::shared_ptr<const T> find(Store store, std::string_view key) const {
    return std::static_pointer_cast<const T>(find_any(store, key, typeid(T)));
  }
  // Keeps the value read at `read` (Database::mark, taken before the read) under the key.
  template <class T>
  void keep(std::string key, const ReadMark& read, std::shared_ptr<const T> value) {
    keep_any(std::move(key), read, std::move(value), typeid(T));
  }

 private:
  struct Entry {
    ReadMark read;
    std::shared_ptr<const void> value;
    const std::type_info* type = nullptr;
  };
  std::shared_ptr<const void> find_any(Store store, std::string_view key, const std::type_info& type) const;
  void keep_any(std::string key, const ReadMark& read, std::shared_ptr<const void> value, const std::type_info& type);

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace core
