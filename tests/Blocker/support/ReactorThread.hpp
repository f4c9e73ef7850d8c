#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <thread>

namespace zorv::testing {

// An Asio context run on a thread of the test's own, for code whose sockets and timers a
// reactor drives while the test's main queue is moved by hand. Going, it stops the context
// and joins the thread before the context itself goes, so no handler runs on a freed test.
class ReactorThread {
 public:
  ReactorThread() : thread_([this] { context_.run(); }) {}
  ~ReactorThread() {
    keepAlive_.reset();
    context_.stop();
    thread_.join();
  }
  ReactorThread(const ReactorThread&) = delete;
  ReactorThread& operator=(const ReactorThread&) = delete;

  asio::io_context& context() { return context_; }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> keepAlive_ =
      asio::make_work_guard(context_);
  std::thread thread_;
};

}  // namespace zorv::testing
