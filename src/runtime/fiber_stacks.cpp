#include "runtime/fiber_stacks.hpp"

#include <boost/context/stack_context.hpp>
#include <boost/context/stack_traits.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "runtime/fiber.hpp"

namespace fiber {

namespace ctx = boost::context;

namespace {

// Stacks of fibers that ended, kept for the next ones, up to kKeptStacks (as many as the fibers
// the runtime allows at the kernel's default vm.max_map_count). A stack mapped anew costs its map
// and its guard, and one given back its unmap; each changes the process's maps, which holds off
// every page fault of its other threads meanwhile, and thousands of fibers that end together all
// unmapped at once. A kept stack is handed out again as it was given, with the pages its fiber
// touched: giving them back to the system makes the kernel flush the stale translations on every
// processor that runs one of the process's threads, and done as each fiber ended, that flush,
// tens of thousands a second under a crowd whose pages end as soon as they begin, took most of
// the pool's time and held every other thread up. So the stacks handed out are the ones given
// last, whose pages are there, and only those that lay unused through a whole turn of kTurn give
// their pages back, when the runtime trims them (trim_stacks), off the request path: but for the
// kWarmStacks given last, which hold on to their first kWarmBytes and spare a short route the
// faults. A kept stack costs its two maps, and the table of the pages its fiber touched: so those
// beyond what the recent peak of live fibers would take again go too, a batch at a time.
constexpr std::size_t kKeptStacks = 16 * 1024;
constexpr std::size_t kWarmStacks = 64;
constexpr std::size_t kWarmBytes = 256 * 1024;
// The recent peak: the most fibers alive at once over the last kPeakTurns turns of kTurn.
constexpr auto kTurn = std::chrono::seconds(1);
constexpr std::size_t kPeakTurns = 5;

std::size_t page_size() { return ctx::stack_traits::page_size(); }

// A new stack: STACK_BYTES above one guard page. Nothing when either cannot be had: the guard is
// made by changing the protection of all but the lowest page, which splits the mapping in two,
// and the kernel refuses that once the process holds as many mappings as vm.max_map_count allows.
std::optional<ctx::stack_context> map_stack() {
  const std::size_t guard = page_size();
  const std::size_t size = STACK_BYTES + guard;
  void* base = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return std::nullopt;
  if (::mprotect(static_cast<char*>(base) + guard, STACK_BYTES, PROT_READ | PROT_WRITE) != 0) {
    ::munmap(base, size);
    return std::nullopt;
  }
  ctx::stack_context s;
  s.size = size;
  s.sp = static_cast<char*>(base) + size;
  return s;
}

// Bytes of memory, from `low` up.
struct Span {
  char* low;
  std::size_t bytes;
};

void unmap_stack(const ctx::stack_context& s) { ::munmap(static_cast<char*>(s.sp) - s.size, s.size); }

// A stack's bytes, its guard page among them.
Span whole(const ctx::stack_context& s) { return Span{static_cast<char*>(s.sp) - s.size, s.size}; }

// Gives back the pages of a stack below its top `held` bytes.
void release_pages(const ctx::stack_context& s, std::size_t held) {
  char* const low = static_cast<char*>(s.sp) - s.size + page_size();
  const std::size_t usable = s.size - page_size();
  if (usable > held) ::madvise(low, usable - held, MADV_DONTNEED);
}

// Calls `give(low, bytes)` once for each run of the spans that lie one right above the other, or
// with no more than `gap` bytes between them (a guard page), as one span. Each call that takes
// pages from the process makes the kernel flush the translations on every processor that runs one
// of its threads, however many stacks it takes: the stacks of a crowd, mapped one after another,
// mostly lie next to each other and go in a few calls.
template <typename Give>
void in_runs(std::vector<Span>& spans, std::size_t gap, Give give) {
  std::ranges::sort(spans, {}, &Span::low);
  for (std::size_t i = 0; i < spans.size();) {
    char* const low = spans[i].low;
    char* high = low + spans[i].bytes;
    for (++i; i < spans.size() && spans[i].low >= high && spans[i].low <= high + gap; ++i)
      high = spans[i].low + spans[i].bytes;
    give(low, static_cast<std::size_t>(high - low));
  }
}

class Stacks {
 public:
  std::optional<ctx::stack_context> take() {
    {
      std::lock_guard lock(mutex_);
      peak_ = std::max(peak_, ++in_use_);
      if (!kept_.empty()) {
        ctx::stack_context s = kept_.back().stack;
        kept_.pop_back();
        return s;
      }
    }
    std::optional<ctx::stack_context> s = map_stack();
    if (!s) {
      std::lock_guard lock(mutex_);
      --in_use_;
    }
    return s;
  }
  void give(ctx::stack_context s) noexcept {
    {
      std::lock_guard lock(mutex_);
      --in_use_;
      if (kept_.size() + emptying_ < kKeptStacks) {
        try {
          kept_.push_back(Kept{s, Pages::Touched, turns_});
          return;
        } catch (...) {  // no memory to keep it: it goes
        }
      }
    }
    unmap_stack(s);
  }

  // Unmaps up to `most` kept stacks beyond those the recent peak would take again, the longest
  // unused first and never below kWarmStacks kept: the stacks unmapped. Then the stacks that lay
  // unused through the whole turn before give their pages back, up to `most` of them, but for the
  // first kWarmBytes of the kWarmStacks given last.
  std::size_t trim(std::size_t most) {
    std::vector<ctx::stack_context> gone;
    std::vector<Kept> emptied;
    std::vector<Span> spans;  // what goes of them, at once
    std::size_t warm = 0;     // of `emptied`, the first ones, given last, that stay warm
    {
      std::lock_guard lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      if (turn_began_ == std::chrono::steady_clock::time_point{}) turn_began_ = now;
      const auto turns = static_cast<std::size_t>((now - turn_began_) / kTurn);
      for (std::size_t i = 0; i < std::min(turns, kPeakTurns); ++i)
        peaks_[next_turn_++ % kPeakTurns] = std::exchange(peak_, in_use_);
      turn_began_ += turns * kTurn;
      const std::size_t recent = std::max(peak_, *std::max_element(peaks_.begin(), peaks_.end()));
      const std::size_t wanted = std::max(kWarmStacks, recent > in_use_ ? recent - in_use_ : 0);
      try {
        gone.reserve(std::min(most, kept_.size() > wanted ? kept_.size() - wanted : 0));
        emptied.reserve(std::min(most, kept_.size()));
        spans.reserve(std::max(gone.capacity(), emptied.capacity()));
      } catch (...) {
        return 0;  // no memory to trim with now: later
      }
      while (kept_.size() > wanted && gone.size() < gone.capacity()) {
        gone.push_back(kept_.front().stack);
        kept_.pop_front();
      }
      // From the one given last down: those given before the turn that ended now, and still
      // holding more than they keep, are taken out while their pages go.
      for (std::size_t at = kept_.size(); at-- > 0 && emptied.size() < emptied.capacity();) {
        const bool stays_warm = kept_.size() - at <= kWarmStacks;
        const Pages keeps = stays_warm ? Pages::Warm : Pages::None;
        Kept& k = kept_[at];
        if (k.given_in == turns_ || k.pages <= keeps) continue;
        k.pages = keeps;
        emptied.push_back(k);
        if (stays_warm) ++warm;
        k.pages = Pages::Taken;
      }
      std::erase_if(kept_, [](const Kept& k) { return k.pages == Pages::Taken; });
      emptying_ += emptied.size();
      ++turns_;
    }
    for (const ctx::stack_context& s : gone) spans.push_back(whole(s));
    in_runs(spans, 0, [](char* low, std::size_t bytes) { ::munmap(low, bytes); });
    spans.clear();
    for (std::size_t i = 0; i < emptied.size(); ++i) {
      if (i < warm) release_pages(emptied[i].stack, kWarmBytes);
      else spans.push_back(Span{whole(emptied[i].stack).low + page_size(), emptied[i].stack.size - page_size()});
    }
    in_runs(spans, page_size(), [](char* low, std::size_t bytes) { ::madvise(low, bytes, MADV_DONTNEED); });
    std::size_t back = 0;  // of `emptied`, those kept again
    {
      // Back below the stacks given meanwhile, the warm ones above the others, in their order.
      std::lock_guard lock(mutex_);
      emptying_ -= emptied.size();
      try {
        for (; back < emptied.size(); ++back) kept_.push_front(emptied[back]);
      } catch (...) {  // no memory to keep the rest: they go
      }
    }
    for (std::size_t i = back; i < emptied.size(); ++i) unmap_stack(emptied[i].stack);
    return gone.size() + emptied.size() - back;
  }

 private:
  // What of its pages a kept stack holds: those its last fiber touched, its first kWarmBytes, or
  // none; Taken marks one taken out while its pages go.
  enum class Pages : std::uint8_t { None, Warm, Touched, Taken };
  struct Kept {
    ctx::stack_context stack;
    Pages pages;
    std::uint64_t given_in;  // the turn of the trims in which it was given
  };
  std::mutex mutex_;
  std::deque<Kept> kept_;     // the one given last at the back
  std::size_t emptying_ = 0;  // taken out of `kept_` while their pages go (by any trim)
  std::uint64_t turns_ = 0;   // the trims so far
  std::size_t in_use_ = 0;    // stacks of live fibers
  // The most in use at once in the turn under way, and in each of the turns before.
  std::size_t peak_ = 0;
  std::array<std::size_t, kPeakTurns> peaks_{};
  std::size_t next_turn_ = 0;
  std::chrono::steady_clock::time_point turn_began_{};
};

// Never destroyed: a fiber may end while the process exits.
Stacks& stacks() {
  static Stacks* kept = new Stacks;
  return *kept;
}

}  // namespace

std::optional<ctx::stack_context> take_stack() { return stacks().take(); }

void give_stack(ctx::stack_context s) noexcept { stacks().give(s); }

std::size_t trim_stacks(std::size_t most) { return stacks().trim(most); }

}  // namespace fiber
