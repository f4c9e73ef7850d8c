#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zorv/net/HttpTransport.hpp"

namespace zorv::testing {

// A transport that keeps every request it is given and answers each with the next of the
// handlers queued for it. A handler runs outside the transport's lock, so it may wait for
// the test (a latch, a promise) while other threads send; a request with no handler left
// is a TransportError.
class FakeHttpTransport final : public HttpTransport {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  void then(Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
  }
  void thenAnswer(int status, std::string body = {}) {
    then([=](const HttpRequest&) { return HttpResponse{status, body}; });
  }
  void thenFail(std::string message = "no route to host") {
    then([=](const HttpRequest&) -> HttpResponse { throw TransportError(message); });
  }

  HttpResponse send(const HttpRequest& request) override {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (handlers_.empty()) throw TransportError("the fake transport has no answer left");
      handler = std::move(handlers_.front());
      handlers_.pop_front();
    }
    return handler(request);
  }

  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Handler> handlers_;
  std::vector<HttpRequest> requests_;
};

}  // namespace zorv::testing
