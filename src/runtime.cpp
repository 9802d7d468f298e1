#include "runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <thread>
#include <vector>

struct Runtime::Impl {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  boost::asio::thread_pool pool;
  std::vector<std::thread> threads;

  explicit Impl(unsigned workers) : io(static_cast<int>(workers)), pool(std::max(8u, workers * 2)) {}
};

Runtime::Runtime() {
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(n);
  for (unsigned i = 0; i < n; ++i) impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
}

Runtime::~Runtime() {
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->pool.stop();
  impl_->pool.join();
}

boost::asio::io_context& Runtime::io() { return impl_->io; }
boost::asio::thread_pool& Runtime::blocking() { return impl_->pool; }

void Runtime::spawn_blocking(std::function<void()> fn) { boost::asio::post(impl_->pool, std::move(fn)); }
