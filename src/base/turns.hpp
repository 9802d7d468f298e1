// Items waiting by key (whose they are: an owner, the address a connection comes from), served in
// turn: the keys with items in the order of their turns, each key's items in the order they came.
// Taking a key's first item sends the key to the back of the turns while it has more, so a key
// that asks for a great deal delays itself, not the other keys. The lanes, the name lookups and
// the transfers' places and room wait in one.
//
// Not safe to share between threads by itself: its owner keeps it under a mutex.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

template <class T>
class Turns {
 public:
  void push(const std::string& key, T item) {
    auto& queue = queues_[key];
    if (queue.empty()) order_.push_back(key);
    queue.push_back(std::move(item));
    ++size_;
  }

  // Takes the first item of `key` for which pred holds out; false when there is none.
  template <class Pred>
  bool erase_first_if(const std::string& key, Pred pred) {
    auto it = queues_.find(key);
    if (it == queues_.end()) return false;
    auto found = std::find_if(it->second.begin(), it->second.end(), pred);
    if (found == it->second.end()) return false;
    it->second.erase(found);
    --size_;
    if (it->second.empty()) {
      queues_.erase(it);
      std::erase(order_, key);
    }
    return true;
  }
  // Takes the item out; false when it is not there.
  bool erase(const std::string& key, const T& item) {
    return erase_first_if(key, [&item](const T& x) { return x == item; });
  }
  // Takes out every item, of every key, for which pred holds (called once for each item).
  template <class Pred>
  void erase_if(Pred pred) {
    for (auto it = queues_.begin(); it != queues_.end();) {
      size_ -= std::erase_if(it->second, pred);
      if (it->second.empty()) {
        std::erase(order_, it->first);
        it = queues_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool has(const std::string& key) const { return queues_.contains(key); }
  // The items of `key`.
  std::size_t count(const std::string& key) const {
    auto it = queues_.find(key);
    return it == queues_.end() ? 0 : it->second.size();
  }
  // The keys with items, in turn.
  const std::deque<std::string>& order() const { return order_; }
  const T& first_of(const std::string& key) const { return queues_.at(key).front(); }
  // Takes the first item of `key`, which then goes to the back of the turns while it has more.
  // Requires: has(key).
  T take_first(const std::string& key) {
    auto it = queues_.find(key);
    T item = std::move(it->second.front());
    it->second.pop_front();
    --size_;
    const std::string kept = key;  // `key` may be the entry of the turns erased below
    std::erase(order_, kept);
    if (it->second.empty()) queues_.erase(it);
    else order_.push_back(kept);
    return item;
  }
  // Takes everything out, in no particular order.
  std::vector<T> take_all() {
    std::vector<T> out;
    for (auto& [key, queue] : queues_)
      for (T& item : queue) out.push_back(std::move(item));
    clear();
    return out;
  }
  void clear() {
    queues_.clear();
    order_.clear();
    size_ = 0;
  }

 private:
  std::unordered_map<std::string, std::deque<T>> queues_;
  std::deque<std::string> order_;
  std::size_t size_ = 0;
};
