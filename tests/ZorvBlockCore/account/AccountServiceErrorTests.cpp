/*
 * Checks how an AccountServiceError takes its code from a response body, and which text
 * signInFailure shows for a captured exception. Both are tables of cases run through parameterized
 * tests. The second builds on the first: its service errors are made from a JSON body, so a code
 * is parsed out of that body before it is matched to a text. A change in the parsing can therefore
 * fail both suites.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "CaseNames.hpp"
#include "zorv/account/AccountServiceError.hpp"
#include "zorv/record/JsonCoding.hpp"
#include "zorv/storage/UserDefaults.hpp"

namespace zorv {
namespace {

// One response body and the code expected from it; the name labels the case in the test's output.
struct CodeCase {
  std::string name;
  std::string body;
  std::string code;
};

class AccountServiceErrorCodeTest : public ::testing::TestWithParam<CodeCase> {};

TEST_P(AccountServiceErrorCodeTest, TakesTheFirstTextOfItsThreeKeys) {
  const AccountServiceError error(418, GetParam().body);
  // The status is kept as given, whatever the body holds.
  EXPECT_EQ(error.status(), 418);
  EXPECT_EQ(error.code(), GetParam().code);
}

// The keys are tried in the order error_code, code, error, and the first that holds text wins. A
// number or null is skipped, so {"error_code":42,"code":"b"} gives "b", but an empty text is still
// text and ends the search with "". A body that is not a JSON object, or has none of the keys at
// its top level, gives "request_failed".
INSTANTIATE_TEST_SUITE_P(
    Bodies, AccountServiceErrorCodeTest,
    ::testing::Values(
        CodeCase{"error code first", R"({"error":"c","code":"b","error_code":"a"})", "a"},
        CodeCase{"code before error", R"({"error":"c","code":"b"})", "b"},
        CodeCase{"error alone", R"({"error":"c"})", "c"},
        CodeCase{"a number is passed over", R"({"error_code":42,"code":"b"})", "b"},
        CodeCase{"null is passed over", R"({"error_code":null,"error":"c"})", "c"},
        CodeCase{"an empty text counts", R"({"error_code":"","code":"b"})", ""},
        CodeCase{"none of the keys", R"({"message":"x"})", "request_failed"},
        CodeCase{"nested keys do not count", R"({"data":{"error":"x"}})", "request_failed"},
        CodeCase{"an array", R"(["error"])", "request_failed"},
        CodeCase{"a bare text", R"("error")", "request_failed"},
        CodeCase{"html", "<html>502</html>", "request_failed"},
        CodeCase{"truncated json", R"({"error":"x")", "request_failed"},
        CodeCase{"empty body", "", "request_failed"}),
    CaseNames::byName);

// The expected texts are spelled in bytes, so that the typographic apostrophe (E2 80 99)
// is checked as it is sent, not as an editor shows it.
const std::string rejectedText =
    "That email and password weren\xE2\x80\x99t accepted. Use your Kelm password, not your "
    "Apple password. You can reset it with Account help below.";
const std::string exists = "An account already uses this email. Choose Sign in below.";
const std::string tooMany = "Too many attempts. Wait a few minutes, then try again.";
// The fallback, shown for an error that no other row recognises. The hex escape for the apostrophe
// ends at the "t" because that is not a hex digit; a letter from a to f there would be read as
// part of the escape.
const std::string unreachable =
    "Couldn\xE2\x80\x99t reach Kelm. Check your internet connection and try again.";

// The error is held as an exception_ptr so that a row can carry an object of any type, even an
// int, or nothing.
struct FailureCase {
  std::string name;
  std::exception_ptr error;
  std::string text;
};

// Wraps the code in a body, so service(400, "invalid_grant") parses {"error":"invalid_grant"}. The
// code is pasted in unescaped and must contain no quote or backslash.
std::exception_ptr service(int status, const std::string& code) {
  return std::make_exception_ptr(AccountServiceError(status, R"({"error":")" + code + "\"}"));
}

class SignInFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SignInFailureTest, ShowsTheTextOfTheFirstMatchingRow) {
  EXPECT_EQ(AccountServiceError::signInFailure(GetParam().error), GetParam().text);
}

// For service errors the code picks the text, not the status: the rows with 400 lead to three
// different texts. An unknown code falls to a text that names both, as in "(503: request_failed)"
// for an empty body. The secure store error and the plain system error carry the same error code
// and message, so only their type separates them. The last two rows need care in the function: an
// int is missed by a handler for std::exception, and a null pointer must not be rethrown.
INSTANTIATE_TEST_SUITE_P(
    Errors, SignInFailureTest,
    ::testing::Values(
        FailureCase{"invalid credentials", service(400, "invalid_credentials"), rejectedText},
        FailureCase{"invalid grant", service(400, "invalid_grant"), rejectedText},
        FailureCase{"email not confirmed", service(400, "email_not_confirmed"),
                    "Confirm your email using the message from Kelm, then sign in here."},
        FailureCase{"user already exists", service(422, "user_already_exists"), exists},
        FailureCase{"email exists", service(422, "email_exists"), exists},
        FailureCase{"weak password", service(422, "weak_password"),
                    "Choose a stronger password with at least 8 characters."},
        FailureCase{"request rate", service(429, "over_request_rate_limit"), tooMany},
        FailureCase{"email send rate", service(429, "over_email_send_rate_limit"), tooMany},
        FailureCase{"codes compare exactly", service(400, "Invalid_Grant"),
                    "Kelm sign-in is unavailable right now (400: Invalid_Grant). Try again "
                    "shortly."},
        FailureCase{"an unreadable error body",
                    std::make_exception_ptr(AccountServiceError(503, "")),
                    "Kelm sign-in is unavailable right now (503: request_failed). Try again "
                    "shortly."},
        FailureCase{"a decoding error",
                    std::make_exception_ptr(DecodingError(DecodingError::Kind::keyNotFound,
                                                          "access_token", "missing")),
                    "Kelm replied, but zorv couldn\xE2\x80\x99t read the sign-in response. "
                    "Please report this to support."},
        FailureCase{"a token that cannot be saved",
                    std::make_exception_ptr(SecureStoreError(
                        std::make_error_code(std::errc::read_only_file_system), "write")),
                    "Sign-in succeeded, but this iPhone couldn\xE2\x80\x99t save it securely. "
                    "Unlock your iPhone and try again."},
        FailureCase{"a file error that is not the secure store",
                    std::make_exception_ptr(std::system_error(
                        std::make_error_code(std::errc::read_only_file_system), "write")),
                    unreachable},
        FailureCase{"an encoding error", std::make_exception_ptr(EncodingError("", "x")),
                    unreachable},
        FailureCase{"anything else", std::make_exception_ptr(std::runtime_error("timed out")),
                    unreachable},
        FailureCase{"not an exception", std::make_exception_ptr(42), unreachable},
        FailureCase{"no error at all", nullptr, unreachable}),
    CaseNames::byName);

}  // namespace
}  // namespace zorv
