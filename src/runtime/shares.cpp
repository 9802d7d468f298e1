#include "runtime/shares.hpp"

#include <algorithm>
#include <cassert>
#include <set>
#include <unordered_map>
#include <utility>

namespace shares {

namespace detail {

// A branch among its parent's children that hold pieces that may give way, the heaviest first.
struct Rank {
  std::size_t pieces = 0;
  std::uint64_t made = 0;  // among equals, the branch made last first: one of a kind among siblings
  Branch* branch = nullptr;
};
struct HeavierFirst {
  bool operator()(const Rank& a, const Rank& b) const {
    return a.pieces != b.pieces ? a.pieces > b.pieces : a.made > b.made;
  }
};
using Ranks = std::set<Rank, HeavierFirst>;

// A branch of the shares (a network, an address, a key), there while a place is reserved or joined
// at it or below it.
struct Branch {
  std::string name;  // the children map's keys view it
  Branch* parent = nullptr;
  std::uint64_t made = 0;
  std::unordered_map<std::string_view, std::unique_ptr<Branch>> children;
  std::size_t places = 0;   // reserved or joined, here and below: it stays while there are some
  std::size_t pieces = 0;   // joined, here and below
  std::size_t movable = 0;  // of those, the ones that may give way
  // Its children that hold movable pieces, the heaviest first; and its own entry among its
  // parent's: there while it holds movable pieces, else kept aside, so that moving it allocates
  // nothing.
  Ranks heavy;
  Ranks::iterator ranked{};
  bool in_heavy = false;
  Ranks::node_type parked;
  // Its children that hold pieces, in turn (the next first), and its place among its parent's.
  Branch* first = nullptr;
  Branch* last = nullptr;
  Branch* prev = nullptr;
  Branch* next = nullptr;
  std::size_t within = 0;
  // A key's pieces in the order they came, and its movable ones in the order they became so.
  Place* first_piece = nullptr;
  Place* last_piece = nullptr;
  Place* oldest_movable = nullptr;
  Place* newest_movable = nullptr;

  const Branch* child(std::string_view n) const {
    auto it = children.find(n);
    return it == children.end() ? nullptr : it->second.get();
  }
};

}  // namespace detail

namespace {

using detail::Branch;
using detail::Ranks;

// The branch's entry among its parent's ranks follows its counts.
void rerank(Branch& b) noexcept {
  Ranks& ranks = b.parent->heavy;
  Ranks::node_type entry = b.in_heavy ? ranks.extract(b.ranked) : std::move(b.parked);
  entry.value().pieces = b.pieces;
  if (b.movable > 0) {
    b.ranked = ranks.insert(std::move(entry)).position;
    b.in_heavy = true;
  } else {
    b.parked = std::move(entry);
    b.in_heavy = false;
  }
}

// To the back of its parent's turns, and out of them.
void to_back(Branch& parent, Branch& b) noexcept {
  b.next = nullptr;
  b.prev = parent.last;
  (parent.last ? parent.last->next : parent.first) = &b;
  parent.last = &b;
  ++parent.within;
}
void out_of_turn(Branch& parent, Branch& b) noexcept {
  (b.prev ? b.prev->next : parent.first) = b.next;
  (b.next ? b.next->prev : parent.last) = b.prev;
  b.prev = b.next = nullptr;
  --parent.within;
}

// Its newest movable piece, within its heaviest branch that has some, and so on down.
Place* newest_movable_within(const Branch* b) noexcept {
  while (!b->newest_movable) b = b->heavy.begin()->branch;
  return b->newest_movable;
}

}  // namespace

Place::~Place() { assert(!leaf_ && !joined_); }

Shares::Shares() : root_(std::make_unique<Branch>()) {}

Shares::~Shares() { assert(root_->places == 0); }

void Shares::reserve(Place& place, std::span<const std::string> levels, std::string_view key) {
  assert(!place.leaf_ && !place.joined_);
  Branch* b = root_.get();
  // Once a branch is missing, every one below it is made too: the first made, with what hangs
  // from it, is all there is to undo.
  Branch* first_made = nullptr;
  try {
    for (std::size_t depth = 0; depth <= levels.size(); ++depth) {
      const std::string_view name = depth < levels.size() ? std::string_view(levels[depth]) : key;
      if (auto it = b->children.find(name); it != b->children.end()) {
        b = it->second.get();
        continue;
      }
      auto made = std::make_unique<Branch>();
      made->name = std::string(name);
      made->parent = b;
      made->made = ++made_;
      made->parked = b->heavy.extract(b->heavy.insert(detail::Rank{0, made->made, made.get()}).first);
      Branch* raw = made.get();
      b->children.emplace(std::string_view(raw->name), std::move(made));
      if (!first_made) first_made = raw;
      b = raw;
    }
  } catch (...) {
    if (first_made) first_made->parent->children.erase(first_made->parent->children.find(first_made->name));
    throw;
  }
  for (Branch* x = b; x; x = x->parent) ++x->places;
  place.leaf_ = b;
}

void Shares::release(Place& place) noexcept {
  assert(place.leaf_ && !place.joined_);
  // The widest branch that no place keeps any more goes, with what hangs from it.
  Branch* gone = nullptr;
  for (Branch* x = place.leaf_; x; x = x->parent)
    if (--x->places == 0 && x->parent) gone = x;
  place.leaf_ = nullptr;
  if (gone) gone->parent->children.erase(gone->parent->children.find(gone->name));
}

void Shares::join(Place& place, bool movable) noexcept {
  assert(place.leaf_ && !place.joined_);
  Branch& leaf = *place.leaf_;
  place.joined_ = true;
  place.movable_ = false;
  place.before_ = leaf.last_piece;
  place.after_ = nullptr;
  (leaf.last_piece ? leaf.last_piece->after_ : leaf.first_piece) = &place;
  leaf.last_piece = &place;
  for (Branch* b = &leaf; b->parent; b = b->parent) {
    if (b->pieces++ == 0) to_back(*b->parent, *b);
    rerank(*b);
  }
  ++root_->pieces;
  if (movable) set_movable(place, true);
}

void Shares::leave(Place& place, bool served) noexcept {
  assert(place.joined_);
  set_movable(place, false);
  Branch& leaf = *place.leaf_;
  (place.before_ ? place.before_->after_ : leaf.first_piece) = place.after_;
  (place.after_ ? place.after_->before_ : leaf.last_piece) = place.before_;
  place.before_ = place.after_ = nullptr;
  for (Branch* b = &leaf; b->parent; b = b->parent) {
    Branch& up = *b->parent;
    --b->pieces;
    rerank(*b);
    if (b->pieces == 0) {
      out_of_turn(up, *b);
    } else if (served) {
      out_of_turn(up, *b);
      to_back(up, *b);
    }
  }
  --root_->pieces;
  place.joined_ = false;
  release(place);
}

void Shares::set_movable(Place& place, bool movable) noexcept {
  assert(place.joined_);
  if (place.movable_ == movable) return;
  Branch& leaf = *place.leaf_;
  place.movable_ = movable;
  if (movable) {
    place.newer_movable_ = nullptr;
    place.older_movable_ = leaf.newest_movable;
    (leaf.newest_movable ? leaf.newest_movable->newer_movable_ : leaf.oldest_movable) = &place;
    leaf.newest_movable = &place;
  } else {
    (place.older_movable_ ? place.older_movable_->newer_movable_ : leaf.oldest_movable) = place.newer_movable_;
    (place.newer_movable_ ? place.newer_movable_->older_movable_ : leaf.newest_movable) = place.older_movable_;
    place.older_movable_ = place.newer_movable_ = nullptr;
  }
  for (Branch* b = &leaf; b->parent; b = b->parent) {
    movable ? ++b->movable : --b->movable;
    rerank(*b);
  }
  movable ? ++root_->movable : --root_->movable;
}

Place* Shares::next() const noexcept {
  const Branch* b = root_.get();
  while (b->first) b = b->first;
  return b == root_.get() ? nullptr : b->first_piece;
}

Place* Shares::next_lightest(const Shares& by) const noexcept {
  const Branch* b = root_.get();
  const Branch* counted = by.root_.get();  // the same branch in `by`, when it has one
  while (b->first) {
    const Branch* lightest = nullptr;
    const Branch* lightest_counted = nullptr;
    std::size_t fewest = 0;
    for (const Branch* c = b->first; c; c = c->next) {
      const Branch* there = counted ? counted->child(c->name) : nullptr;
      const std::size_t holds = there ? there->pieces : 0;
      if (!lightest || holds < fewest) {
        lightest = c;
        lightest_counted = there;
        fewest = holds;
        if (holds == 0) break;  // none lighter
      }
    }
    b = lightest;
    counted = lightest_counted;
  }
  return b == root_.get() ? nullptr : b->first_piece;
}

Place* Shares::giving_way(std::span<const std::string> levels, std::string_view key,
                          std::size_t within) const noexcept {
  const Branch* node = root_.get();
  for (std::size_t depth = 0; depth <= levels.size(); ++depth) {
    const std::string_view name = depth < levels.size() ? std::string_view(levels[depth]) : key;
    const Branch* own = node->child(name);
    const std::size_t own_pieces = own ? own->pieces : 0;
    if (depth >= within)
      for (const detail::Rank& r : node->heavy) {
        if (r.branch == own) continue;
        if (r.pieces >= own_pieces + 2) return newest_movable_within(r.branch);
        break;  // the heaviest beside hers holds too few: so does every other
      }
    if (!own) return nullptr;
    node = own;
  }
  return nullptr;  // her own key: nobody beside her at any level holds enough more
}

std::size_t Shares::size() const noexcept { return root_->pieces; }

std::size_t Shares::holding(std::span<const std::string> levels, std::string_view key) const noexcept {
  const Branch* b = root_.get();
  for (const std::string& level : levels)
    if (!(b = b->child(level))) return 0;
  b = b->child(key);
  return b ? b->pieces : 0;
}

std::size_t Shares::holders() const noexcept { return root_->within; }

std::size_t Shares::round_of(const Place& place) const noexcept {
  assert(place.joined_);
  // Past this the round is longer than anything waits: the product stops growing there.
  constexpr std::size_t kLongest = std::size_t{1} << 32;
  std::size_t turns = 1;
  for (const Branch* b = place.leaf_; b->parent; b = b->parent)
    turns = std::min(kLongest, turns * std::max<std::size_t>(1, b->parent->within));
  return turns;
}

}  // namespace shares
