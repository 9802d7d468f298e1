#include "app/app.hpp"

#include <cstdlib>
#include <memory>

#include "app/app_parts.hpp"
#include "base/crypto.hpp"
#include "core/disk.hpp"
#include "providers/calendar/events.hpp"
#include "providers/llm.hpp"
#include "providers/speech.hpp"
#include "providers/storage.hpp"
#include "runtime/context.hpp"
#include "runtime/fiber.hpp"
#include "runtime/runtime.hpp"

using app::App;
using app::AppParts;

namespace {

// The label of the signed audio links' key; the same in every installation.
constexpr std::string_view kUrlKeyLabel = "signed-urls";
static_assert(kUrlKeyLabel.size() == 11);
// The label of the device cookies' key; the same in every installation.
constexpr std::string_view kDeviceKeyLabel = "device-cookies";

}  // namespace

// ---- App ----

struct App::Providers {
  providers::storage::Storage storage;
  providers::speech::Speech speech;
  providers::llm::Llm llm;
  providers::calendar::CalendarSettings calendar;
};

App::App(runtime::Context& context_, AppParts parts)
    : context(context_),
      outbound(std::move(parts.outbound)),
      config(std::move(parts.config)),
      clock(std::move(parts.clock)),
      key(parts.key),
      url_key(crypto::subkey(parts.key, kUrlKeyLabel)),
      device_key(crypto::subkey(parts.key, kDeviceKeyLabel)),
      providers_(std::make_unique<const Providers>(std::move(parts.storage), std::move(parts.speech),
                                                   std::move(parts.llm), std::move(parts.calendar))),
      storage(providers_->storage),
      speech(providers_->speech),
      llm(providers_->llm),
      calendar(providers_->calendar),
      search_on(parts.search_on),
      calendar_cache(std::move(parts.calendar_cache)),
      disk(std::make_unique<disk::Report>()),
      database(
          std::move(parts.conn), std::move(parts.room), [this] { disk->ran_out(disk::Lost::Change, now()); },
          [&context = context_](std::chrono::milliseconds after, std::move_only_function<void()> work) {
            if (!context.has_runtime()) return false;
            runtime::Runtime& runtime = context.runtime();
            if (after.count() <= 0) {
              runtime.spawn_blocking(std::move(work));
              return true;
            }
            // The timing thread hands it to the pool once the time has passed.
            (void)runtime.fibers().post_after(
                after, [&runtime, work = std::move(work)]() mutable { runtime.spawn_blocking(std::move(work)); });
            return true;
          },
          clock) {
  // The caches are the features' (boot::make_caches): an App without one is a start's fault.
  if (!calendar_cache) std::abort();
}

App::~App() = default;

std::string App::now_stamp() const { return domain::time::stamp(clock->now()); }
