#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "zorv/blocking/BoundedCommand.hpp"

namespace zorv {
namespace {

using Lookup = std::function<std::vector<std::string>(const std::string&)>;

// One call of resolve, shared by the caller and that call's tasks; it lives until the
// last of them lets go, so a lookup that outlasts its deadline still has somewhere to put
// its (ignored) answer.
struct LookupCall {
  explicit LookupCall(Lookup function, std::size_t count)
      : lookup(std::move(function)), pending(count) {}

  const Lookup lookup;
  std::mutex mutex;
  std::condition_variable finished;
  std::vector<std::string> results;
  std::size_t pending;
  bool cancelled = false;
};

struct LookupTask {
  std::shared_ptr<LookupCall> call;
  std::string name;
};

// The shared workers: a fixed number of threads, started on first use and kept for the
// life of the process (never joined, so a lookup that hangs cannot hold up the exit).
class LookupWorkers {
 public:
  static LookupWorkers& shared() {
    static LookupWorkers* const workers = new LookupWorkers(BoundedLookup::maxConcurrentLookups);
    return *workers;
  }

  void submit(std::vector<LookupTask> tasks) {
    {
      const std::lock_guard lock(mutex_);
      for (auto& task : tasks) queue_.push_back(std::move(task));
    }
    ready_.notify_all();
  }

  // Drops the call's tasks that have not started.
  void discard(const LookupCall* call) {
    const std::lock_guard lock(mutex_);
    std::erase_if(queue_, [call](const LookupTask& task) { return task.call.get() == call; });
  }

 private:
  explicit LookupWorkers(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
      std::thread([this] {
        pthread_setname_np(pthread_self(), "app.zorv.lookup");
        work();
      }).detach();
  }

  void work() {
    while (true) {
      LookupTask task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      run(task);
    }
  }

  static void run(const LookupTask& task) {
    LookupCall& call = *task.call;
    {
      const std::lock_guard lock(call.mutex);
      if (call.cancelled) return;
    }
    std::vector<std::string> found;
    try {
      found = call.lookup(task.name);
    } catch (...) {
      // A failed lookup found nothing; it must not take a shared worker down with it.
    }
    const std::lock_guard lock(call.mutex);
    if (call.cancelled) return;
    for (auto& value : found) call.results.push_back(std::move(value));
    if (--call.pending == 0) call.finished.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<LookupTask> queue_;
};

}  // namespace

std::vector<std::string> BoundedLookup::resolve(const std::vector<std::string>& names,
                                                double timeout, Lookup lookup,
                                                const Clocks& clocks) {
  if (names.empty()) return {};
  // A NaN waits for nothing; an endless wait is capped where the clock can still add it.
  const double seconds = timeout > 0 ? std::min(timeout, 1e9) : 0.0;
  const double deadline = clocks.uptime() + seconds;

  auto call = std::make_shared<LookupCall>(std::move(lookup), names.size());
  std::vector<LookupTask> tasks;
  tasks.reserve(names.size());
  for (const auto& name : names) tasks.push_back(LookupTask{call, name});
  LookupWorkers& workers = LookupWorkers::shared();
  workers.submit(std::move(tasks));

  std::vector<std::string> results;
  {
    std::unique_lock lock(call->mutex);
    // Woken early (spuriously, or by a clock that moved on), the wait takes what is left.
    for (double left = seconds; call->pending != 0 && left > 0; left = deadline - clocks.uptime())
      call->finished.wait_for(lock, std::chrono::duration<double>(left));
    call->cancelled = true;
    results = call->results;
  }
  workers.discard(call.get());

  std::sort(results.begin(), results.end());
  results.erase(std::unique(results.begin(), results.end()), results.end());
  return results;
}

}  // namespace zorv
