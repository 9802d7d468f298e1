#include "runtime/lanes.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/waiter.hpp"

namespace lanes {

struct Lane::Impl {
  using Clock = std::chrono::steady_clock;
  struct Piece;
  struct Holder;
  // The pieces whose wait has a limit, by the instant it passes.
  using Dues = std::multimap<Clock::time_point, Piece*>;
  using Hook = std::function<void(std::string_view)>;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  // A piece of work waiting for a thread, on its caller's stack while it waits. Under the mutex.
  struct Piece : fiber::Waiter {
    std::function<void()>* work = nullptr;
    std::string key;
    std::vector<std::string> groups;  // the widest first; counted with each group's pieces while it waits
    bool ahead = false;               // waits among the pieces of the class ahead
    bool droppable = false;           // its caller allowed it to be dropped (run_or_drop, run_in_turn)
    bool crowded = false;             // one of its bounds was reached: it never queued
    bool late = false;                // let go once it had waited its longest
    bool displaced = false;           // let go for a newcomer that took its place
    bool counted = false;             // in its class's groups, arrivals and turns (joined_locked)
    Piece* older = nullptr;           // in its class's arrivals, while counted
    Piece* newer = nullptr;
    Holder* holder = nullptr;  // its key's, in its class's turns, while counted
    Piece* before = nullptr;   // among its key's pieces, in the order they came
    Piece* after = nullptr;
    std::optional<Dues::iterator> due;  // while it waits with a limit
    // Its longest wait is at least its share of the lane as it stands when that wait is up, not as
    // it stood when it came (Turn::wait_share): with the instant it came and the caller's limit.
    bool shares = false;
    Clock::time_point came{};
    Clock::duration limit{};
  };

  // A holder in a class's turns: a group (the holders within it take turns) or a key (its pieces
  // go in the order they came). It is there while it has pieces waiting, and goes to the back of
  // its group's turns each time one of its pieces is served.
  struct Holder {
    const std::string* name = nullptr;  // the class's map's: the path from the widest group down
    Holder* parent = nullptr;           // the class's root for a widest group, or a key with none
    std::size_t pieces = 0;             // waiting within it
    std::size_t within = 0;             // the holders within it (in its turns)
    Holder* first = nullptr;            // those within, the next to be served first
    Holder* last = nullptr;
    Holder* prev = nullptr;  // in its parent's turns
    Holder* next = nullptr;
    Piece* first_piece = nullptr;  // a key's, the oldest first
    Piece* last_piece = nullptr;
  };

  // The pieces of one class waiting: the queue that holds them and their callers' wakes, each
  // key's count (the queue's) and each group's, their holders in turn, and the order in which they
  // came (the oldest first).
  struct Class {
    fiber::WaitQueue<Piece> queue;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> groups;
    Piece* oldest = nullptr;
    Piece* newest = nullptr;
    Holder root;
    std::unordered_map<std::string, Holder, Hash, std::equal_to<>> holders;  // stay where they are
  };

  // Whether a piece finds a place in its class: it does; only the room is full; or one of its own
  // bounds (its key's, a group's) is reached.
  enum class Room : std::uint8_t { Fits, Full, Over };

  mutable std::mutex mutex;
  std::condition_variable ready;
  Class ahead;
  Class others;
  // The class whose piece goes next while both have some: they take turns.
  bool ahead_next = true;
  bool stopping = false;
  std::string name;  // of its threads
  std::vector<std::thread> threads;
  // How long the lane's last pieces took to run, a moving mean (Turn::wait_share).
  Clock::duration pace{};
  std::shared_ptr<const Hook> hook;  // on_start
  // The thread that lets go of the pieces waiting past their limit, started with the lane (so that
  // a piece joins its queue without starting a thread, which may fail); it sleeps until the next
  // limit passes or a sooner one comes. The limit is kept here, not by the caller's wait, so that
  // it holds only while the piece is queued: a piece a thread took runs to its end, its caller
  // waiting for it. It also wakes the callers of the pieces let go for newcomers (`to_wake`),
  // which are let go while the mutex is held and must be woken once it is given back.
  Dues dues;
  std::vector<fiber::Wake> to_wake;
  std::condition_variable dues_changed;
  std::thread keeper;

  Class& class_of(bool is_ahead) { return is_ahead ? ahead : others; }

  // ---- the turns of holders ----

  // Its holder named `level` within `parent`, made (with no pieces) when it has none.
  static Holder& holder_within(Class& c, Holder& parent, std::string_view level) {
    std::string path = parent.name ? *parent.name : std::string();
    path += '\n';
    path += level;
    auto [it, made] = c.holders.try_emplace(std::move(path));
    if (made) {
      it->second.name = &it->first;
      it->second.parent = &parent;
    }
    return it->second;
  }

  static void to_back(Holder& parent, Holder& h) {
    h.next = nullptr;
    h.prev = parent.last;
    (parent.last ? parent.last->next : parent.first) = &h;
    parent.last = &h;
    ++parent.within;
  }
  static void out_of_turn(Holder& parent, Holder& h) {
    (h.prev ? h.prev->next : parent.first) = h.next;
    (h.next ? h.next->prev : parent.last) = h.prev;
    h.prev = h.next = nullptr;
    --parent.within;
  }

  // The piece joins its key's pieces, and its holders that had none join their groups' turns at
  // the back.
  static void join_turns(Class& c, Piece& p) {
    Holder* h = &c.root;
    for (const std::string& g : p.groups) h = &holder_within(c, *h, "g " + g);
    h = &holder_within(c, *h, "k " + p.key);
    p.holder = h;
    p.before = h->last_piece;
    p.after = nullptr;
    (h->last_piece ? h->last_piece->after : h->first_piece) = &p;
    h->last_piece = &p;
    for (; h != &c.root; h = h->parent)
      if (h->pieces++ == 0) to_back(*h->parent, *h);
    ++c.root.pieces;
  }

  // The piece leaves its key's pieces; a holder left with none leaves its group's turns, and, when
  // the piece is `served`, each of its holders that still has some goes to the back of them.
  static void leave_turns(Class& c, Piece& p, bool served) {
    Holder* h = p.holder;
    (p.before ? p.before->after : h->first_piece) = p.after;
    (p.after ? p.after->before : h->last_piece) = p.before;
    p.before = p.after = nullptr;
    p.holder = nullptr;
    while (h != &c.root) {
      Holder& up = *h->parent;
      if (--h->pieces == 0) {
        out_of_turn(up, *h);
        c.holders.erase(c.holders.find(std::string_view(*h->name)));
      } else if (served) {
        out_of_turn(up, *h);
        to_back(up, *h);
      }
      h = &up;
    }
    --c.root.pieces;
  }

  // The piece the class serves next: the first key's of the first holder within the first
  // holder, and so on; none when it has none waiting.
  static Piece* next_in_turn(Class& c) {
    Holder* h = &c.root;
    while (h->first) h = h->first;
    return h == &c.root ? nullptr : h->first_piece;
  }

  // ---- the room ----

  // Requires: the mutex is held.
  Room room_for_locked(const Turn& turn) {
    Class& c = class_of(turn.ahead);
    if (c.queue.count(turn.key) >= turn.most_of_key) return Room::Over;
    for (const Group& g : turn.groups)
      if (auto it = c.groups.find(g.name); it != c.groups.end() && it->second >= g.most) return Room::Over;
    return c.queue.size() >= turn.most_in_all ? Room::Full : Room::Fits;
  }

  // True when the turn's holder is new to its class's room (neither its key nor a group of it has
  // a piece waiting) and the room may grow for it.
  // Requires: the mutex is held.
  bool new_holder_fits_locked(const Turn& turn) {
    Class& c = class_of(turn.ahead);
    if (c.queue.size() >= turn.most_for_holders || c.queue.count(turn.key) > 0) return false;
    return std::ranges::none_of(turn.groups, [&](const Group& g) { return c.groups.contains(g.name); });
  }

  // A newcomer whose key has none waiting takes a place in the full room of `c`: the newest piece
  // of the key or group with the most waiting, more than one (among equals, the one whose newest
  // piece came first), is let go, but for the piece whose turn is next and pieces that may not be
  // dropped; its caller is woken by the keeper once the mutex is given back. False when no piece
  // may be let go.
  // Requires: the mutex is held.
  bool displace_locked(Class& c) {
    const Piece* nearest = next_in_turn(c);
    Piece* victim = nullptr;
    std::size_t most = 2;  // a holder's only piece stays
    // From the newest: the first piece met of a key or group is its newest (the next in turn
    // passed over, so that its holder's next newest stands for it).
    std::unordered_set<std::string_view> keys_seen;
    std::unordered_set<std::string_view> groups_seen;
    auto consider = [&](Piece* p, std::unordered_set<std::string_view>& seen, std::string_view name,
                        std::size_t count) {
      if (!seen.insert(name).second) return;
      if (count >= most) {
        most = count;
        victim = p;
      }
    };
    for (Piece* p = c.newest; p; p = p->older) {
      if (p == nearest || !p->droppable) continue;
      consider(p, keys_seen, p->key, c.queue.count(p->key));
      for (const std::string& g : p->groups) consider(p, groups_seen, g, c.groups.find(g)->second);
    }
    if (!victim) return false;
    victim->displaced = true;
    left_locked(*victim);
    if (std::optional<fiber::Wake> wake = victim->withdraw()) {
      to_wake.push_back(std::move(*wake));
      dues_changed.notify_one();
    }
    return true;
  }

  // ---- joining and leaving ----

  // The piece has joined its queue: its groups count it, it is among the arrivals of its class
  // and in its turns, its limit (if any) runs.
  // Requires: the mutex is held.
  void joined_locked(Piece& piece, std::optional<std::chrono::milliseconds> limit = std::nullopt, bool share = false) {
    Class& c = class_of(piece.ahead);
    for (const std::string& g : piece.groups) ++c.groups[g];
    piece.older = c.newest;
    piece.newer = nullptr;
    (c.newest ? c.newest->newer : c.oldest) = &piece;
    c.newest = &piece;
    join_turns(c, piece);
    piece.counted = true;
    if (!limit) return;
    piece.shares = share;
    piece.came = Clock::now();
    piece.limit = *limit;
    piece.due = dues.emplace(longest_locked(piece), &piece);
    if (*piece.due == dues.begin()) dues_changed.notify_one();
  }

  // The instant a piece's wait is up: its caller's limit, or its share of the lane now, whichever
  // is longer. A share grows as holders come after it (each takes a turn before its next) and as
  // the pieces take longer, so a piece that came first is never let go before those that came
  // after it into the same turns.
  // Requires: the mutex is held.
  Clock::time_point longest_locked(const Piece& piece) const {
    return piece.came + (piece.shares ? std::max(piece.limit, share_locked()) : piece.limit);
  }

  // A piece's share of the lane now (Turn::wait_share).
  // Requires: the mutex is held.
  Clock::duration share_locked() const {
    const auto holders = static_cast<Clock::rep>(ahead.root.within + others.root.within);
    return 2 * holders * pace / static_cast<Clock::rep>(std::max<std::size_t>(1, threads.size()));
  }

  // The piece has left its queue (taken, `served`, or withdrawn): its groups count one less, it is
  // no longer among the arrivals nor in its turns, its limit is off.
  // Requires: the mutex is held.
  void left_locked(Piece& piece, bool served = false) {
    if (piece.counted) {
      Class& c = class_of(piece.ahead);
      for (const std::string& g : piece.groups) {
        auto it = c.groups.find(g);
        if (--it->second == 0) c.groups.erase(it);
      }
      (piece.older ? piece.older->newer : c.oldest) = piece.newer;
      (piece.newer ? piece.newer->older : c.newest) = piece.older;
      piece.older = piece.newer = nullptr;
      leave_turns(c, piece, served);
      piece.counted = false;
    }
    if (piece.due) {
      dues.erase(*piece.due);
      piece.due.reset();
    }
  }

  // Lets go of every piece whose limit has passed, waking its caller (Late), and wakes the callers
  // of those let go for newcomers, until the lane stops.
  void keep() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      std::vector<fiber::Wake> wakes = std::exchange(to_wake, {});
      const Clock::time_point now = Clock::now();
      while (!dues.empty() && dues.begin()->first <= now) {
        // A piece in `dues` waits in its queue: it was enqueued, and no thread has taken it.
        Piece& piece = *dues.begin()->second;
        if (const Clock::time_point up = longest_locked(piece); up > now) {
          dues.erase(*piece.due);
          piece.due = dues.emplace(up, &piece);
          continue;
        }
        piece.late = true;
        left_locked(piece);  // also takes it out of `dues`
        if (auto wake = piece.withdraw()) wakes.push_back(std::move(*wake));
      }
      if (!wakes.empty()) {
        lock.unlock();
        for (const fiber::Wake& wake : wakes) wake();
        lock.lock();
        continue;
      }
      if (dues.empty()) {
        dues_changed.wait(lock);
      } else {
        // A copy: the entry may go while the lock is given back.
        const Clock::time_point next = dues.begin()->first;
        dues_changed.wait_until(lock, next);
      }
    }
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      ready.wait(lock, [&] { return stopping || !ahead.queue.empty() || !others.queue.empty(); });
      if (stopping) return;
      // The next piece in turn of the class whose turn it is, or of the one that has pieces.
      const bool from_ahead = !ahead.queue.empty() && (others.queue.empty() || ahead_next);
      ahead_next = !from_ahead;
      Class& c = class_of(from_ahead);
      Piece& next = *next_in_turn(c);
      left_locked(next, true);
      auto taken = c.queue.take(next);
      const std::shared_ptr<const Hook> before = hook;
      lock.unlock();
      const Clock::time_point began = Clock::now();
      if (before) (*before)(taken.item.key);
      (*taken.item.work)();
      const Clock::duration took = Clock::now() - began;
      taken.wake();  // its caller may go on at once: nothing of its is touched after this
      lock.lock();
      pace = pace == Clock::duration::zero() ? took : pace + (took - pace) / 8;
    }
  }
};

Lane::Lane(std::size_t threads, std::string name) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  threads = std::max<std::size_t>(threads, 1);
  try {
    for (std::size_t i = 0; i < threads; ++i)
      name_thread(impl_->threads.emplace_back([impl = impl_.get()] { impl->run(); }), impl_->name);
    impl_->keeper = std::thread([impl = impl_.get()] { impl->keep(); });
    name_thread(impl_->keeper, impl_->name + " keeper");
  } catch (...) {
    stop();  // the threads started end before the lane goes
    throw;
  }
}

Lane::~Lane() { stop(); }

void Lane::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // Their callers are never woken.
    for (Impl::Class* c : {&impl_->ahead, &impl_->others}) {
      (void)c->queue.withdraw_all();
      c->groups.clear();
      c->oldest = c->newest = nullptr;
      c->holders.clear();
      c->root = Impl::Holder{};
    }
    impl_->dues.clear();
    impl_->to_wake.clear();
  }
  impl_->ready.notify_all();
  impl_->dues_changed.notify_all();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  if (impl_->keeper.joinable()) impl_->keeper.join();
}

std::size_t Lane::threads() const { return impl_->threads.size(); }

std::size_t Lane::waiting() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ahead.queue.size() + impl_->others.queue.size();
}

void Lane::on_start(std::function<void(std::string_view key)> hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->hook = hook ? std::make_shared<const Impl::Hook>(std::move(hook)) : nullptr;
}

void Lane::wait(std::string_view key, std::function<void()> work) {
  Impl::Piece piece;
  piece.work = &work;
  piece.key = std::string(key);
  (void)fiber::wait_queued(
      impl_->mutex, piece, key, fiber::WaitEnds{.limit = std::nullopt, .cancellable = false},
      [this] { return fiber::Admission<Impl::Piece>::join(impl_->others.queue); },
      [this, &piece] {
        impl_->joined_locked(piece);
        impl_->ready.notify_one();
      });
}

Lane::Outcome Lane::wait_or_drop(const Turn& turn, std::function<void()> work) {
  Impl::Piece piece;
  piece.work = &work;
  piece.key = std::string(turn.key);
  for (const Group& g : turn.groups) piece.groups.emplace_back(g.name);
  piece.ahead = turn.ahead;
  piece.droppable = true;
  (void)fiber::wait_queued(
      impl_->mutex, piece, turn.key, fiber::WaitEnds{.limit = std::nullopt, .cancellable = true},
      [this, &piece, &turn] {
        using Admission = fiber::Admission<Impl::Piece>;
        // Its caller has left already: it is dropped, and takes no one's place.
        if (piece.withdrawn()) return Admission::refused();
        Impl::Class& c = impl_->class_of(turn.ahead);
        const Impl::Room room = impl_->room_for_locked(turn);
        // A full room: a newcomer with none of its key's waiting takes the place of a piece whose
        // holder has others waiting; failing that, a holder new to the room waits as the room
        // grows for it.
        const bool placed =
            room == Impl::Room::Fits ||
            (room == Impl::Room::Full && !impl_->stopping &&
             ((c.queue.count(turn.key) == 0 && impl_->displace_locked(c)) || impl_->new_holder_fits_locked(turn)));
        if (!placed) {
          piece.crowded = true;
          return Admission::refused();
        }
        return Admission::join(c.queue);
      },
      [this, &piece, &turn] {
        impl_->joined_locked(piece, turn.most_wait, turn.wait_share);
        impl_->ready.notify_one();
      },
      // Taken out by its caller's cancel: it leaves its groups, its turns and its limit. (Nothing is
      // taken out when a thread took it, which wakes it once done, or the lane stopped and let go of
      // it, whose caller is then never woken.)
      [this, &piece]() noexcept { impl_->left_locked(piece); });
  if (piece.crowded) return Outcome::Crowded;
  if (piece.taken()) return Outcome::Ran;
  // A piece that no thread took was let go at its limit, or for a newcomer, or dropped: its caller
  // was cancelled before it joined its queue (also before its wait began), or while it waited, or
  // drop_waiting let go of it.
  if (piece.late) return Outcome::Late;
  return piece.displaced ? Outcome::Displaced : Outcome::Dropped;
}

void Lane::drop_waiting() {
  std::vector<fiber::Wake> wakes;
  {
    std::lock_guard lock(impl_->mutex);
    std::vector<Impl::Piece*> dropped;
    for (Impl::Class* c : {&impl_->ahead, &impl_->others})
      for (fiber::Wake& wake : c->queue.withdraw_if([&](const Impl::Piece& p) {
             if (p.droppable) dropped.push_back(const_cast<Impl::Piece*>(&p));
             return p.droppable;
           }))
        wakes.push_back(std::move(wake));
    // Out of their queues now, their callers not yet woken: still there to be told.
    for (Impl::Piece* p : dropped) impl_->left_locked(*p);
  }
  for (const fiber::Wake& wake : wakes) wake();
}

std::size_t half_of_processors() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

}  // namespace lanes
