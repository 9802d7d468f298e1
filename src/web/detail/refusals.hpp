// The answers the server gives on its own when it has no room for a request: the busy 503 to a
// connection beyond the caps (answered, or written at once), to one let go for a newcomer, and to
// a route that cannot start; the 429 to a request past the routes its owner may run at once. The
// busy answers written as bytes, with no request read (no request id, no "request" line), are
// counted in the log instead: a line "refused at once" a second, for each reason, with the count.
// Part of the server unit: only its files include this header (detail/state.hpp), so Asio and
// Beast stay in the unit.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "web/detail/request_conversion.hpp"
#include "web/http.hpp"
#include "web/router.hpp"

namespace server {

class Refusals {
 public:
  // Refusals drawn on the table's error page (router::Table::refusal_page), at most `at_a_time`
  // of them reading a request and answering it at once (Crowd::Caps::refusals). The lines that
  // count the answers given as bytes are written from `executor`.
  Refusals(const router::Table& table, std::size_t at_a_time, const boost::asio::any_io_executor& executor);
  // Writes the counts not yet logged.
  ~Refusals();
  Refusals(const Refusals&) = delete;
  Refusals& operator=(const Refusals&) = delete;

  // The busy 503 "O servidor está ocupado agora. Tente de novo em alguns segundos." to a request
  // that was read, with Retry-After: JSON for a client that accepts it, else the error page.
  http::Response busy(const http::Request& req) const;
  // The 429 "Muitas tentativas. Espere um pouco e tente de novo." to a request past its owner's
  // routes running at once, with Retry-After: JSON for a client that accepts it, else the error
  // page.
  http::Response too_many(const http::Request& req) const;

  // A connection beyond the caps. While fewer than `at_a_time` are answered, its request header
  // is read for a short time on its own I/O thread and answered with the busy 503 through the
  // middleware, and it closes after what its client still sends is dropped for a while (closing
  // with unread bytes would reset it and lose the answer); a header that does not parse, or that
  // does not come in that time (the client may be slow to send it), gets the 503 as bytes. Past
  // them, the 503 is written at once (as far as the socket takes it) after what the client sent
  // is read, and it closes. Either way the client is answered, never closed on without a byte.
  void refuse(boost::asio::ip::tcp::socket socket);

  // A connection let go for a newcomer while nothing of a request had come on it (Crowd): before
  // its session began to read, or between two requests. When anything of a request has come all
  // the same (read, or waiting to be, as the let-go crossed it), the client gets the busy 503,
  // never a bare close: answered as refuse does, within the same bound, or written at once past
  // it. So does one that has only just come (no request of its has come whole, `fresh`), whose
  // first request may be on its way: as a refusal, it has a moment to send it. A connection
  // between two requests that has sent nothing of the next closes without a word, as an idle one
  // does. While the server stops (`stopping`), as answer_arrived. The caller closes the stream
  // afterwards.
  boost::asio::awaitable<void> let_go(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                      Parser& parser, bool fresh, bool stopping);

  // For a server that stops: a connection whose request has arrived whole (what `buffer` and
  // `parser` hold of it, and what waits in the socket) gets the busy 503; any other closes without
  // a word. Nothing is waited for but the answer's writing. The caller closes the stream
  // afterwards.
  boost::asio::awaitable<void> answer_arrived(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                              Parser& parser);
  // As answer_arrived, for a connection the stopping server accepts without serving it: on its own
  // I/O thread, counted among the refusals (wait_none).
  void refuse_arrived(boost::asio::ip::tcp::socket socket);

  // Waits until no refusal is being answered.
  void wait_none();

  // Why a busy answer was written as bytes, each counted in the log on its own.
  enum class AtOnce : std::uint8_t {
    PastTheCaps,  // a connection beyond the caps, past the refusals answered at a time
    LetGo,        // a connection let go for a newcomer, past them
    Stopping,     // a request that arrived whole as the server stops, past them
    NoRequest,    // a refused connection whose request did not come in the time it was given
    Unreadable,   // a refused connection whose request header did not parse
  };

 private:
  class Tally;
  // One refusal being answered, counted while it lives.
  class Slot {
   public:
    explicit Slot(Refusals& owner) : owner_(&owner) {}
    Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->give_back();
    }

   private:
    Refusals* owner_;
  };
  // A refusal more, unless `at_a_time` are being answered.
  std::optional<Slot> take();
  void give_back();
  // Writes the busy 503 at once and closes (refuse_at_once), counted for `why`.
  void refuse_at_once(boost::asio::ip::tcp::socket& socket, AtOnce why);
  // A refusal's answer, on its own: answer_busy, or while the server stops answer_arrived.
  boost::asio::awaitable<void> answer(boost::asio::ip::tcp::socket socket, Slot slot, bool stopping);
  boost::asio::awaitable<void> answer_busy(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                           Parser& parser);

  const router::Table& table_;
  const std::size_t at_a_time_;
  // The busy answers written as bytes and not yet logged; shared with the timer that logs them.
  const std::shared_ptr<Tally> tally_;
  std::mutex mutex_;
  std::condition_variable none_;
  std::size_t answering_ = 0;  // under the mutex
};

}  // namespace server
