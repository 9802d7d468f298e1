#include "runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>


#include <algorithm>
#include <thread>
#include <vector>

namespace {

using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

struct Context {
  boost::asio::io_context io{1};  // run by one thread
  Guard guard{io.get_executor()};
};

}  // namespace

struct Runtime::Impl {
  std::vector<std::unique_ptr<Context>> contexts;
  std::atomic<std::size_t> turn{0};
  boost::asio::thread_pool pool;
  std::vector<std::thread> threads;

  explicit Impl(unsigned workers) : pool(std::max(8u, workers * 2)) {
    for (unsigned i = 0; i < workers; ++i) contexts.push_back(std::make_unique<Context>());
  }
};

Runtime::Runtime() {
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(n);
  for (auto& c : impl_->contexts) impl_->threads.emplace_back([io = &c->io] { io->run(); });
}

Runtime::~Runtime() {
  for (auto& c : impl_->contexts) {
    c->guard.reset();
    c->io.stop();
  }
  for (auto& t : impl_->threads) t.join();
  impl_->pool.stop();
  impl_->pool.join();
}

boost::asio::io_context& Runtime::io() { return impl_->contexts.front()->io; }

boost::asio::io_context& Runtime::next_io() {
  std::size_t i = impl_->turn.fetch_add(1, std::memory_order_relaxed) % impl_->contexts.size();
  return impl_->contexts[i]->io;
}

boost::asio::thread_pool& Runtime::blocking() { return impl_->pool; }

void Runtime::spawn_blocking(std::function<void()> fn) { boost::asio::post(impl_->pool, std::move(fn)); }
