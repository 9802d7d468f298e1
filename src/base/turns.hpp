// Items waiting by key (whose they are: an owner, the address a connection comes from), served in
// turn: the keys in the order of their turns, each key's items in the order they came. A key
// served goes to the back of the turns: with its next item when it has more, else as a place kept
// for it, which it takes when it comes back before the turns have come round to that place, and
// which is dropped when they do. A key that comes new goes to the back. So a key that asks for a
// great deal delays itself, not the other keys; and one that asks for one item at a time, asking
// again as soon as it is served, keeps its turn: it comes back after the keys that were waiting
// when it was served, ahead of those served after it, and gets a turn for each of a key that
// never runs out. The lanes, the name lookups and the transfers' places and room wait in one.
//
// Items are not copied in: each carries its place (TurnsPlace, a member the Turns is told of),
// and stays where it is while it waits, so that it comes out at once from wherever it waits. The
// keys in turn are a list, each key's items a list, and a map finds a key by its text: every
// operation costs a hash of the key at most, however many keys and items wait (a take drops the
// places kept that it comes round to, each made by one take before).
//
// A key may be held out of turn (hold) while its owner serves one of its items: its items, and
// those that come meanwhile, wait until it is released, and it then goes to the back.
//
// Not safe to share between threads by itself: its owner keeps it under a mutex.
#pragma once

#include <cassert>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace base {
template <class T>
class TurnsPlace;
template <class T, TurnsPlace<T> T::*Place>
class Turns;
}  // namespace base

namespace turns_detail {

struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// One key: its items in the order they came, and its place in turn.
template <class T>
struct Key {
  const std::string* text = nullptr;  // the map's own
  void* turns = nullptr;              // the Turns whose map holds it
  T* first = nullptr;
  T* last = nullptr;
  std::size_t count = 0;
  Key* prev = nullptr;  // in turn
  Key* next = nullptr;
  bool in_turn = false;  // with no items: a place kept for it
  bool held = false;
};

}  // namespace turns_detail

namespace base {

template <class T>
class TurnsPlace {
 public:
  TurnsPlace() = default;
  // The item waits by its address.
  TurnsPlace(const TurnsPlace&) = delete;
  TurnsPlace& operator=(const TurnsPlace&) = delete;

  // In a Turns now.
  bool queued() const { return key_ != nullptr; }

 private:
  template <class U, TurnsPlace<U> U::*>
  friend class Turns;
  turns_detail::Key<T>* key_ = nullptr;
  T* prev_ = nullptr;
  T* next_ = nullptr;
};

template <class T, TurnsPlace<T> T::*Place>
class Turns {
 public:
  Turns() = default;
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;
  // Items still queued keep a place that names it: they must not be erased afterwards.
  ~Turns() = default;

  // Queues the item behind its key's others; a key that had none takes the place kept for it, or
  // goes to the back.
  // Requires: the item is in no Turns.
  void push(std::string_view key, T& item) {
    assert(!(item.*Place).queued());
    Key& k = key_of(key);
    TurnsPlace<T>& p = item.*Place;
    p.key_ = &k;
    p.prev_ = k.last;
    p.next_ = nullptr;
    if (k.last) (k.last->*Place).next_ = &item;
    else k.first = &item;
    k.last = &item;
    ++size_;
    if (k.count++ > 0 || k.held) return;
    if (k.in_turn) ++ready_;  // its place was kept
    else join(k);
  }

  // The item that take() would take; none when no key is in turn with items.
  T* next() {
    drop_kept_places();
    return first_ ? first_->first : nullptr;
  }

  // Takes the first item of the first key in turn, which goes to the back; none when no key is
  // in turn with items (none has items, or those that have are held).
  T* take() {
    drop_kept_places();
    Key* k = first_;
    if (!k) return nullptr;
    T* item = k->first;
    unlink_item(*k, *item);
    leave(*k);
    if (size_ == 0) {
      forget_all_places();  // nobody waits: no place need be kept
      drop_if_unused(*k);
    } else {
      join(*k);
    }
    return item;
  }

  // Takes the item out, wherever among its key's it waits; a key left without items leaves the
  // turns. The Turns it waits in is its own: an item whose key moved (move) leaves the new one.
  // Requires: the item is queued.
  static void erase(T& item) {
    Key& k = *(item.*Place).key_;
    auto& turns = *static_cast<Turns*>(k.turns);
    turns.unlink_item(k, item);
    if (k.count > 0) return;
    if (k.in_turn) turns.leave(k);
    turns.drop_if_unused(k);
  }

  // Holds the key out of turn: its items, and those pushed meanwhile, wait until `release`.
  // Requires: the key is not held.
  void hold(std::string_view key) {
    Key& k = key_of(key);
    assert(!k.held);
    k.held = true;
    if (k.in_turn) leave(k);
  }
  // Lets the key take turns again: when it has items, it goes to the back.
  // Requires: the key is held.
  void release(std::string_view key) {
    auto it = keys_.find(key);
    assert(it != keys_.end() && it->second.held);
    Key& k = it->second;
    k.held = false;
    if (k.count > 0) join(k);
    else keys_.erase(it);
  }
  bool held(std::string_view key) const {
    auto it = keys_.find(key);
    return it != keys_.end() && it->second.held;
  }

  // Moves the key, its items and whether it is held, to `to`, where it goes to the back.
  // Requires: `to` has no items of the key, and does not hold it.
  void move(std::string_view key, Turns& to) {
    if (&to == this) return;
    auto it = keys_.find(key);
    if (it == keys_.end()) return;
    Key& k = it->second;
    if (k.in_turn) leave(k);
    if (k.count == 0 && !k.held) {  // a place kept, no more
      keys_.erase(it);
      return;
    }
    if (auto there = to.keys_.find(key); there != to.keys_.end()) {
      assert(there->second.count == 0 && !there->second.held);
      if (there->second.in_turn) to.leave(there->second);
      to.keys_.erase(there);
    }
    size_ -= k.count;
    auto node = keys_.extract(it);
    auto moved = to.keys_.insert(std::move(node));
    Key& now = moved.position->second;  // the same key, which its items point to
    now.text = &moved.position->first;
    now.turns = &to;
    to.size_ += now.count;
    if (!now.held) to.join(now);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The keys in turn with items: those with items but for the held ones.
  std::size_t keys_in_turn() const { return ready_; }
  // The items of `key`.
  std::size_t count(std::string_view key) const {
    auto it = keys_.find(key);
    return it == keys_.end() ? 0 : it->second.count;
  }
  // Every item, of every key, in no particular order (for a few rare walks: an owner letting go
  // of everything).
  std::vector<T*> items() const {
    std::vector<T*> out;
    out.reserve(size_);
    for (const auto& [text, k] : keys_)
      for (T* item = k.first; item; item = (item->*Place).next_) out.push_back(item);
    return out;
  }
  // Takes every item out, and forgets the held keys.
  void clear() {
    for (T* item : items()) (item->*Place).key_ = nullptr;
    keys_.clear();
    first_ = last_ = nullptr;
    size_ = ready_ = 0;
  }

 private:
  using Key = turns_detail::Key<T>;

  Key& key_of(std::string_view key) {
    auto it = keys_.find(key);
    if (it == keys_.end()) {
      it = keys_.emplace(std::string(key), Key{}).first;
      it->second.text = &it->first;
      it->second.turns = this;
    }
    return it->second;
  }

  void unlink_item(Key& k, T& item) {
    TurnsPlace<T>& p = item.*Place;
    if (p.prev_) (p.prev_->*Place).next_ = p.next_;
    else k.first = p.next_;
    if (p.next_) (p.next_->*Place).prev_ = p.prev_;
    else k.last = p.prev_;
    p.key_ = nullptr;
    p.prev_ = p.next_ = nullptr;
    --size_;
    if (--k.count == 0 && k.in_turn) --ready_;
  }

  // To the back of the turns.
  void join(Key& k) {
    k.next = nullptr;
    k.prev = last_;
    if (last_) last_->next = &k;
    else first_ = &k;
    last_ = &k;
    k.in_turn = true;
    if (k.count > 0) ++ready_;
  }
  void leave(Key& k) {
    if (k.prev) k.prev->next = k.next;
    else first_ = k.next;
    if (k.next) k.next->prev = k.prev;
    else last_ = k.prev;
    k.prev = k.next = nullptr;
    k.in_turn = false;
    if (k.count > 0) --ready_;
  }
  // A key with no items that is neither held nor kept a place is forgotten.
  void drop_if_unused(Key& k) {
    if (k.count > 0 || k.held || k.in_turn) return;
    keys_.erase(keys_.find(std::string_view(*k.text)));
  }
  // The turns have come round to places kept for keys that did not come back: they go.
  void drop_kept_places() {
    while (first_ && first_->count == 0) {
      Key& k = *first_;
      leave(k);
      drop_if_unused(k);
    }
  }
  void forget_all_places() {
    while (first_) {
      Key& k = *first_;
      leave(k);
      drop_if_unused(k);
    }
  }

  std::unordered_map<std::string, Key, turns_detail::Hash, std::equal_to<>> keys_;
  Key* first_ = nullptr;  // the keys in turn, the first to be served first
  Key* last_ = nullptr;
  std::size_t size_ = 0;
  std::size_t ready_ = 0;  // keys in turn with items
};

}  // namespace base
