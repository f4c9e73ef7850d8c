#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace zorv {

// The account service answered a sign-in, sign-up or token request with an error.
class AccountServiceError : public std::exception {
 public:
  // The code is the first of "error_code", "code" and "error" that holds a text in the
  // body's top-level JSON object; "request_failed" when the body is not such an object
  // or none of the three is a text.
  AccountServiceError(int status, std::string_view body);

  int status() const { return status_; }
  // "account service error 503: request_failed", for logs.
  const char* what() const noexcept override { return what_.c_str(); }
  const std::string& code() const { return code_; }

  // The text shown when signing in failed with `error`: the account service's own
  // refusals by their code, an answer that could not be read (DecodingError), a token
  // that could not be saved (SecureStoreError), and anything else, a null pointer
  // included, as the service being out of reach.
  [[nodiscard]] static std::string signInFailure(std::exception_ptr error);

 private:
  int status_;
  std::string code_;
  std::string what_;
};

}  // namespace zorv
