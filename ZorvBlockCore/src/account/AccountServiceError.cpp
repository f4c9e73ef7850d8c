/*
 * Turns failures of the account service into sentences for the person signing in. The constructor
 * takes an error code out of the reply's JSON body, and signInFailure later maps that code, or the
 * type of another exception, to a text. Codes without a text of their own still reach the user
 * together with the HTTP status, so that a support request can name them.
 */
#include "zorv/account/AccountServiceError.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "zorv/record/JsonCoding.hpp"
#include "zorv/storage/UserDefaults.hpp"

namespace zorv {
namespace {

// The keys are tried in order and one that holds no string is passed over:
// {"code":400,"error":"invalid_grant"} gives "invalid_grant". A body that is not a JSON object, or
// has none of the keys as a string, gives "request_failed".
std::string codeIn(std::string_view body) {
  const auto json = tryParseJson(body);
  if (json && json->is_object()) {
    for (const char* key : {"error_code", "code", "error"}) {
      const auto found = json->find(key);
      if (found != json->end() && found->is_string()) return found->get<std::string>();
    }
  }
  return "request_failed";
}

struct CodeText {
  std::string_view code;
  std::string_view text;
};

// Codes are compared exactly, letter case included. A new code needs a row here to get its own
// sentence.
constexpr std::array codeTexts{
    CodeText{"invalid_credentials",
             "That email and password weren\u2019t accepted. Use your Kelm password, not your "
             "Apple password. You can reset it with Account help below."},
    CodeText{"invalid_grant",
             "That email and password weren\u2019t accepted. Use your Kelm password, not your "
             "Apple password. You can reset it with Account help below."},
    CodeText{"email_not_confirmed",
             "Confirm your email using the message from Kelm, then sign in here."},
    CodeText{"user_already_exists", "An account already uses this email. Choose Sign in below."},
    CodeText{"email_exists", "An account already uses this email. Choose Sign in below."},
    CodeText{"weak_password", "Choose a stronger password with at least 8 characters."},
    CodeText{"over_request_rate_limit", "Too many attempts. Wait a few minutes, then try again."},
    CodeText{"over_email_send_rate_limit",
             "Too many attempts. Wait a few minutes, then try again."},
};

std::string serviceText(const AccountServiceError& error) {
  for (const auto& row : codeTexts)
    if (row.code == error.code()) return std::string(row.text);
  return "Kelm sign-in is unavailable right now (" + std::to_string(error.status()) + ": " +
         error.code() + "). Try again shortly.";
}

}  // namespace

// Members are initialised in the order the class declares them, whatever this list says. Since
// what_ reads code_, code_ must be declared before it.
AccountServiceError::AccountServiceError(int status, std::string_view body)
    : status_(status),
      code_(codeIn(body)),
      what_("account service error " + std::to_string(status) + ": " + code_) {}

// Rethrows the stored exception to find its type. A null pointer and an exception of a type not
// named here both end in the "couldn't reach" text, so a new kind of failure that is not about the
// network needs its own handler before the catch-all.
std::string AccountServiceError::signInFailure(std::exception_ptr error) {
  const std::string unreachable =
      "Couldn\u2019t reach Kelm. Check your internet connection and try again.";
  if (!error) return unreachable;
  try {
    std::rethrow_exception(error);
  } catch (const AccountServiceError& service) {
    return serviceText(service);
  } catch (const DecodingError&) {
    return "Kelm replied, but zorv couldn\u2019t read the sign-in response. Please report "
           "this to support.";
  } catch (const SecureStoreError&) {
    return "Sign-in succeeded, but this iPhone couldn\u2019t save it securely. Unlock your "
           "iPhone and try again.";
  } catch (...) {
  }
  return unreachable;
}

}  // namespace zorv
