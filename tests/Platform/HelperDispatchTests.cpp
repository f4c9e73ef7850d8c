/*
 * Checks the step between decoded wire calls and the helper's methods. A call pairs a method
 * signature with wire values; dispatchHelperCall() runs the matching method on a fake protocol and
 * returns the reply as wire values, or nothing if no reply came. The fake answers from fields the
 * test sets and records each call as text, so a test can compare both what went in and what came
 * out. The last test goes the other way and reads status and uninstall replies back from wire
 * values.
 */
#include <gtest/gtest.h>

#include "FakeHelperProtocol.hpp"
#include "zorv/platform/HelperDispatch.hpp"

namespace zorv::platform {
namespace {

using Texts = std::vector<std::string>;

// The arguments are not checked against the signature here, which lets the refusal test below
// build calls that do not fit.
XpcCall callOf(std::string_view selector, WireValues arguments) {
  return {HelperProtocol::method(selector), std::move(arguments)};
}

// Each selector reaches its own method with its arguments, and the method's reply comes
// back as the selector's reply values.
TEST(HelperDispatchTest, EachSelectorCallsItsMethodAndCarriesItsReplyBack) {
  testing::FakeHelperProtocol protocol;
  protocol.errorText = "refused.";
  protocol.snapshot = "{\"id\":1}";
  protocol.uninstallReply = {false, true, "could not remove x"};
  // The numbers differ from one another and from the no-session defaults, so a field that is
  // dropped or swapped with another number shows up in the reply.
  StatusWithTimingReply& s = protocol.statusReply;
  s.active = true;
  s.endsAt = 2000.5;
  s.startedAt = 1000.25;
  s.domains = {"a.com", "b.org"};
  s.hasAnchor = true;
  s.anchorWallStart = 999.0;
  s.anchorContinuousStart = 12.5;
  s.pomodoroCycles = 4;
  s.elapsed = 60.0;
  s.enforcing = true;
  s.focusMinutes = 50;
  s.breakMinutes = 10;
  // The order is that of the wire, and the integers are spelled as std::int64_t because a wire
  // value keeps its type: 4 and 4.0 are not the same reply.
  const WireValues status = {
      true, 2000.5, 1000.25,          Texts{"a.com", "b.org"}, true, 999.0, 12.5, std::int64_t{4},
      60.0, true,   std::int64_t{50}, std::int64_t{10}};
  // The shorter status replies are the beginning of the longest one: 4 values end with the
  // domains, 7 add the anchor, 10 add the cycles, elapsed time and enforcing flag, and all 12 add
  // the focus and break minutes.
  auto prefix = [&](std::size_t n) { return WireValues(status.begin(), status.begin() + n); };
  const WireValues refused = {std::string("refused.")};
  // Two values, the data and then a nil in the second place; the nil has to be sent as well, not
  // left out.
  const WireValues snapshot = {WireBytes{"{\"id\":1}"}, nullptr};

  struct Case {
    const char* selector;
    WireValues arguments;
    std::string recorded;
    WireValues reply;
  };
  // Some arguments are odd on purpose. Nil data must stay nil, an empty origin or domain list must
  // arrive empty, and -5 seconds must arrive as -5: judging values is left to the method. The
  // timing case uses 2, 90 and 30 so that arguments in the wrong order are noticed.
  const std::vector<Case> cases = {
      {"exchangeSyncSessionWithData:origin:reply:",
       {WireBytes{"{}"}, std::string("phone")},
       "exchangeSyncSession({},phone)",
       snapshot},
      {"exchangeSyncSessionWithData:origin:reply:",
       {nullptr, std::string("")},
       "exchangeSyncSession(nil,)",
       snapshot},
      {"syncSnapshotWithOrigin:reply:", {std::string("mac")}, "syncSnapshot(mac)", snapshot},
      {"adoptSyncSessionWithData:reply:", {WireBytes{"[1]"}}, "adoptSyncSession([1])", refused},
      {"startLockdownWithDomains:durationSeconds:reply:",
       {Texts{"a.com", "b.org"}, std::int64_t{-5}},
       "startLockdown([a.com b.org],-5)",
       refused},
      {"addDomains:reply:", {Texts{}}, "addDomains([])", refused},
      {"statusWithReply:", {}, "status()", prefix(4)},
      {"statusWithAnchorWithReply:", {}, "statusWithAnchor()", prefix(7)},
      {"startPomodoroWithDomains:cycles:reply:",
       {Texts{"a.com"}, std::int64_t{1}},
       "startPomodoro([a.com],1)",
       refused},
      {"statusWithPlanWithReply:", {}, "statusWithPlan()", prefix(10)},
      {"startPomodoroWithTimingWithDomains:cycles:focusMinutes:breakMinutes:reply:",
       {Texts{"a.com"}, std::int64_t{2}, std::int64_t{90}, std::int64_t{30}},
       "startPomodoroWithTiming([a.com],2,90,30)",
       refused},
      {"statusWithTimingWithReply:", {}, "statusWithTiming()", status},
      {"uninstallWithReply:", {}, "uninstall()", {false, true, std::string("could not remove x")}},
  };
  for (const auto& c : cases) {
    const auto before = protocol.calls().size();
    const auto reply = dispatchHelperCall(protocol, callOf(c.selector, c.arguments));
    // Exactly one more call must be recorded; otherwise back() could show the call of an earlier
    // case.
    ASSERT_EQ(protocol.calls().size(), before + 1) << c.selector;
    EXPECT_EQ(protocol.calls().back(), c.recorded);
    ASSERT_TRUE(reply) << c.selector;
    EXPECT_EQ(*reply, c.reply) << c.selector;
    // What the adaptor hands back is always sendable as the selector's reply.
    EXPECT_NO_THROW(encodeReply(*HelperProtocol::method(c.selector), *reply)) << c.selector;
  }
}

TEST(HelperDispatchTest, NilRepliesAndTheNoSessionStatusComeOutAsTheirWireForms) {
  testing::FakeHelperProtocol protocol;  // no error, no snapshot, default status
  // No error is one nil value, not an empty reply.
  EXPECT_EQ(dispatchHelperCall(protocol, callOf("addDomains:reply:", {Texts{"a.com"}})),
            WireValues{nullptr});
  EXPECT_EQ(
      dispatchHelperCall(protocol, callOf("syncSnapshotWithOrigin:reply:", {std::string("x")})),
      (WireValues{nullptr, nullptr}));
  EXPECT_EQ(dispatchHelperCall(protocol, callOf("uninstallWithReply:", {})),
            (WireValues{false, false, nullptr}));
  // Without a session the focus and break minutes are 25 and 5 rather than zero. The ten-value
  // form checked last ends just before them.
  const WireValues none = {false,           0.0, 0.0,   Texts{},          false,          0.0, 0.0,
                           std::int64_t{0}, 0.0, false, std::int64_t{25}, std::int64_t{5}};
  EXPECT_EQ(dispatchHelperCall(protocol, callOf("statusWithTimingWithReply:", {})), none);
  EXPECT_EQ(dispatchHelperCall(protocol, callOf("statusWithPlanWithReply:", {})),
            WireValues(none.begin(), none.begin() + 10));
}

TEST(HelperDispatchTest, AMethodThatNeverRepliesGivesNothingAndASecondReplyIsIgnored) {
  testing::FakeHelperProtocol protocol;
  protocol.replies = false;
  // No reply at all is nullopt, which a caller can tell apart from a reply that holds a nil.
  EXPECT_EQ(dispatchHelperCall(protocol, callOf("uninstallWithReply:", {})), std::nullopt);
  protocol.replies = true;
  protocol.repliesTwice = true;
  protocol.errorText = "first";
  EXPECT_EQ(dispatchHelperCall(protocol, callOf("addDomains:reply:", {Texts{"a.com"}})),
            WireValues{std::string("first")});
}

TEST(HelperDispatchTest, ACallThatDidNotPassTheDecoderIsRefusedBeforeAnyMethodRuns) {
  testing::FakeHelperProtocol protocol;
  // Calls hold a pointer to their signature, so this one has to outlive the list below.
  const HelperMethodSignature stranger{"noSuchMethod:", {}, {}};
  // In turn: no method, a selector the protocol does not have, a missing argument, a string where
  // a list belongs, and a double where the seconds must be an integer.
  const std::vector<XpcCall> calls = {
      {nullptr, {}},
      {&stranger, {}},
      callOf("addDomains:reply:", {}),
      callOf("addDomains:reply:", {std::string("a.com")}),
      callOf("startLockdownWithDomains:durationSeconds:reply:", {Texts{"a.com"}, 60.0}),
  };
  for (const auto& call : calls) EXPECT_THROW((void)dispatchHelperCall(protocol, call), WireError);
  // The checks come before the method is called, so a refused call leaves no trace in the
  // protocol.
  EXPECT_TRUE(protocol.calls().empty());
}

TEST(HelperDispatchTest, StatusAndUninstallRepliesReadBackFromTheWire) {
  StatusWithTimingReply status;
  status.active = true;
  status.domains = {"a.com"};
  status.pomodoroCycles = 3;
  status.focusMinutes = 40;
  // These are the lengths of the four status forms. With n = 7, the cycles read back as 0 and the
  // focus minutes as 25, although the status holds 3 and 40.
  for (std::size_t n : {4u, 7u, 10u, 12u}) {
    const auto back = statusFromWire(statusWireValues(status, n));
    EXPECT_EQ(back.active, true);
    EXPECT_EQ(back.domains, Texts{"a.com"});
    // Fields the shorter forms do not carry keep their no-session defaults.
    EXPECT_EQ(back.pomodoroCycles, n >= 10 ? 3 : 0);
    EXPECT_EQ(back.focusMinutes, n == 12 ? 40 : 25);
  }
  // An integer cannot stand for the leading bool, and a single value is no status form either.
  EXPECT_THROW(statusFromWire({std::int64_t{1}}), WireError);
  // Thirteen values, one more than the longest form.
  EXPECT_THROW(statusFromWire(WireValues(13, false)), WireError);

  const auto uninstall = uninstallFromWire({true, false, std::string("a lockdown runs.")});
  EXPECT_TRUE(uninstall.blocked);
  EXPECT_EQ(uninstall.message, "a lockdown runs.");
  EXPECT_EQ(uninstallFromWire({false, false, nullptr}).message, std::nullopt);
  EXPECT_THROW(uninstallFromWire({false, false}), WireError);
  // A zero integer is not taken for false, even though the number of values is right.
  EXPECT_THROW(uninstallFromWire({false, std::int64_t{0}, nullptr}), WireError);
}

}  // namespace
}  // namespace zorv::platform
