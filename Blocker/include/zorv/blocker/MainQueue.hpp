#pragma once

// The agent's main queue: the one thread on which the blocker controller, its timers, the
// launch watch, every daemon reply and the overlay run, so the controller's state needs no
// lock. Other threads hand it work with `post`; nothing on it may block.
//
//   AsioMainQueue queue;
//   queue.after(2.0, [&] { controller.refresh(); });
//   queue.run();  // on the main thread, until stop()
//
// Tests hand in a queue whose time they move by hand (tests/Blocker/support/ManualMainQueue).

#include <asio/io_context.hpp>

#include <functional>
#include <optional>

namespace zorv {

class MainQueue {
 public:
  virtual ~MainQueue() = default;
  // Runs `work` on the queue soon. Safe from any thread.
  virtual void post(std::function<void()> work) = 0;
  // Runs `work` on the queue once, `seconds` from now by a monotonic clock (the wall clock
  // may be set to anything meanwhile). Safe from any thread.
  virtual void after(double seconds, std::function<void()> work) = 0;
  // The Asio context this queue runs on, if it is one: work waiting on that context's
  // sockets and timers then runs on the queue itself, with nothing posted.
  virtual asio::io_context* ownContext() { return nullptr; }
};

// The delay to the next beat of a timer that repeats every `period` seconds on `now`'s
// clock, kept from its first beat rather than re-armed from whenever the last one ran, so
// the time its work takes does not push it later each round. Two beats started together
// (the status poll's and the sync poll's) then stay in step and share the agent's wakes.
// A beat fallen a whole period behind (a suspend, a long stall) starts afresh from now.
//
//   std::optional<double> due;
//   queue.after(nextBeat(due, clocks.uptime(), 2.0), ...);
inline double nextBeat(std::optional<double>& due, double now, double period) {
  due = due && *due + period > now ? *due + period : now + period;
  return *due - now;
}

// The real main queue: an Asio context run by the thread that calls `run`.
class AsioMainQueue final : public MainQueue {
 public:
  AsioMainQueue();
  void post(std::function<void()> work) override;
  void after(double seconds, std::function<void()> work) override;
  // Runs the queue on the calling thread until `stop`.
  void run();
  // Safe from any thread, a signal handler's Asio wait included.
  void stop();
  asio::io_context& context() { return context_; }
  asio::io_context* ownContext() override { return &context_; }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> keepAlive_;
};

}  // namespace zorv
