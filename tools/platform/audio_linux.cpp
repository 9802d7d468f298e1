// The inventory over libpulse's threaded main loop: every wait ends at one deadline, kept by a
// timer on the loop itself.
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include "audio.hpp"

namespace tools::platform::audio {

namespace {

struct Session {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  bool timed_out = false;
  bool server_done = false;
  bool list_done = false;
  bool list_failed = false;
  Inventory result;

  static void on_state(pa_context*, void* self) { pa_threaded_mainloop_signal(static_cast<Session*>(self)->loop, 0); }

  static void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* s = static_cast<Session*>(self);
    s->timed_out = true;
    pa_threaded_mainloop_signal(s->loop, 0);
  }

  static void on_server(pa_context*, const pa_server_info* info, void* self) {
    auto* s = static_cast<Session*>(self);
    if (info && info->default_source_name && *info->default_source_name) {
      s->result.default_source = info->default_source_name;
    }
    s->server_done = true;
    pa_threaded_mainloop_signal(s->loop, 0);
  }

  static void on_source(pa_context*, const pa_source_info* info, int eol, void* self) {
    auto* s = static_cast<Session*>(self);
    if (eol != 0) {
      s->list_failed = eol < 0;
      s->list_done = true;
      pa_threaded_mainloop_signal(s->loop, 0);
      return;
    }
    if (!info) return;
    Source src;
    src.name = info->name ? info->name : "";
    src.description = info->description ? info->description : "";
    src.index = info->index;
    src.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    bool alive =
        info->state == PA_SOURCE_RUNNING || info->state == PA_SOURCE_IDLE || info->state == PA_SOURCE_SUSPENDED;
    bool unplugged = info->active_port && info->active_port->available == PA_PORT_AVAILABLE_NO;
    src.available = alive && !unplugged;
    s->result.sources.push_back(std::move(src));
  }

  // Waits, with the loop locked, until `done` holds or the deadline passes.
  template <typename Done>
  bool wait(Done done) {
    while (!done()) {
      if (timed_out) return false;
      pa_threaded_mainloop_wait(loop);
    }
    return true;
  }

  // Runs `op` to its end or to the deadline; a cut-off operation is cancelled.
  template <typename Done>
  bool finish(pa_operation* op, Done done) {
    if (!op) return false;
    bool ok = wait([&] { return done() || pa_operation_get_state(op) != PA_OPERATION_RUNNING; }) && done();
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }
};

}  // namespace

Inventory readInventory(std::chrono::milliseconds limit) {
  Session s;
  s.loop = pa_threaded_mainloop_new();
  if (!s.loop) return {};
  if (pa_threaded_mainloop_start(s.loop) < 0) {
    pa_threaded_mainloop_free(s.loop);
    return {};
  }
  pa_threaded_mainloop_lock(s.loop);
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(s.loop);
  pa_time_event* deadline = nullptr;
  s.context = pa_context_new(api, "orlim-quorla");
  if (s.context) {
    pa_context_set_state_callback(s.context, &Session::on_state, &s);
    deadline = pa_context_rttime_new(s.context, pa_rtclock_now() + static_cast<pa_usec_t>(limit.count()) * 1000,
                                     &Session::on_deadline, &s);
    if (pa_context_connect(s.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
      bool settled = s.wait([&] {
        auto st = pa_context_get_state(s.context);
        return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
      });
      auto state = pa_context_get_state(s.context);
      if (settled && state == PA_CONTEXT_READY) {
        s.result.access = Access::accepted;
        s.finish(pa_context_get_server_info(s.context, &Session::on_server, &s), [&] { return s.server_done; });
        bool listed =
            s.finish(pa_context_get_source_info_list(s.context, &Session::on_source, &s), [&] { return s.list_done; });
        s.result.listed = listed && !s.list_failed;
        if (!s.result.listed) s.result.sources.clear();
      } else if (settled && pa_context_errno(s.context) == PA_ERR_ACCESS) {
        s.result.access = Access::refused;
      }
    }
    if (deadline) api->time_free(deadline);
    pa_context_set_state_callback(s.context, nullptr, nullptr);
    pa_context_disconnect(s.context);
    pa_context_unref(s.context);
  }
  pa_threaded_mainloop_unlock(s.loop);
  pa_threaded_mainloop_stop(s.loop);
  pa_threaded_mainloop_free(s.loop);
  return std::move(s.result);
}

}  // namespace tools::platform::audio
