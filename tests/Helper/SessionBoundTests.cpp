// How large the daemon lets a session grow: requests at the bound go through, one past it
// is refused and changes nothing, and a record stored past it by an older build is still
// served and enforced.

#include <gtest/gtest.h>

#include "DaemonTestRoot.hpp"
#include "zorv/helper/HelperListener.hpp"
#include "zorv/platform/HelperDispatch.hpp"
#include "zorv/record/SessionTransitions.hpp"
#include "zorv/sync/SyncRecords.hpp"
#include "zorv/text/Domain.hpp"

namespace zorv {
namespace {

using testing::DaemonTestRoot;
using Texts = std::vector<std::string>;

// `count` distinct sites from `first` on, each exactly `length` characters long.
Texts sites(std::size_t count, std::size_t length, std::size_t first = 0) {
  // `length` must be at least as long as the tail, or the subtraction wraps round to a huge size.
  // Site 0 at length 20 has the 10-character tail "-0.example" and so gets ten letters in front.
  // The number keeps names apart, so at one length a batch starting at `first` continues an
  // earlier one without overlap.
  Texts names;
  names.reserve(count);
  for (std::size_t i = first; i < first + count; ++i) {
    const std::string tail = "-" + std::to_string(i) + ".example";
    names.push_back(std::string(length - tail.size(), 'a') + tail);
  }
  return names;
}

class SessionBoundTest : public DaemonTestRoot {
 protected:
  // The queue is handed to the base before its SetUp runs, and the listener gets the same one. The
  // listener is made last because it needs the enforcer to exist.
  void SetUp() override {
    stateQueue = &queue;
    DaemonTestRoot::SetUp();
    listener = std::make_unique<HelperListener>(*enforcer, queue, HelperListener::Uninstall{});
  }
  void TearDown() override {
    listener.reset();
    DaemonTestRoot::TearDown();
  }

  // An empty result means success, so the text "no reply" marks a callback that never came. The
  // callback writes to a local by reference, so the listener has to answer before the call
  // returns; the helpers below rely on the same.
  std::optional<std::string> start(Texts domains, std::int64_t seconds = 600) {
    std::optional<std::string> result = "no reply";
    listener->startLockdown(std::move(domains), seconds, [&](auto e) { result = std::move(e); });
    return result;
  }
  std::optional<std::string> add(Texts domains) {
    std::optional<std::string> result = "no reply";
    listener->addDomains(std::move(domains), [&](auto e) { result = std::move(e); });
    return result;
  }
  std::optional<std::string> pomodoro(Texts domains) {
    std::optional<std::string> result = "no reply";
    listener->startPomodoro(std::move(domains), 2, [&](auto e) { result = std::move(e); });
    return result;
  }
  std::optional<std::string> adopt(const std::string& data) {
    std::optional<std::string> result = "no reply";
    listener->adoptSyncSession(data, [&](auto e) { result = std::move(e); });
    return result;
  }
  StatusWithTimingReply status() {
    StatusWithTimingReply reply;
    listener->statusWithTiming([&](StatusWithTimingReply r) { reply = std::move(r); });
    return reply;
  }
  // The data or the reason for refusing it. Unlike in the helpers above there is no marker for a
  // missing reply: both parts would be empty.
  std::pair<std::optional<ByteBuffer>, std::optional<std::string>> snapshot() {
    std::pair<std::optional<ByteBuffer>, std::optional<std::string>> result;
    listener->syncSnapshot("mac", [&](auto data, auto error) { result = {data, error}; });
    return result;
  }
  // Reads the state on the queue the listener was given, so it takes its turn with the listener's
  // work there.
  std::optional<LockdownState> stored() {
    return queue.sync([this] { return enforcer->currentState(); });
  }
  // Everything a refused request must leave as it was.
  std::string footprint() const {
    // Joins the commit file, the record, the hosts file and the filter policy, so one comparison
    // covers both what is stored and what is blocked.
    return readFile(statePath("lockdown.json.commit")) + readFile(statePath("lockdown.json")) +
           hosts() + readFile(policyPath());
  }

  platform::SerialQueue queue{"test.queue"};
  std::unique_ptr<HelperListener> listener;
};

TEST(SessionBound, CountsASiteAndItsWwwFormOnce) {
  EXPECT_EQ(SessionBound::siteCount({}), 0u);
  EXPECT_EQ(SessionBound::siteCount({"a.com", "www.a.com", "b.com"}), 2u);
  // "www.www.a.com" and "a.com" are two sites that share the name "www.a.com".
  EXPECT_EQ(SessionBound::siteCount({"www.www.a.com", "www.a.com", "a.com"}), 2u);
  EXPECT_EQ(SessionBound::siteCount({"www.com"}), 1u);
}

TEST(SessionBound, ASiteNameMayHaveTheLengthDnsAllowsAndItsWwwFormFourMore) {
  const auto state = [](Texts names) { return LockdownState{.domains = std::move(names)}; };
  const std::string longest(SessionBound::maxNameLength, 'a');
  EXPECT_EQ(SessionBound::excess(state({longest, "www." + longest}), std::nullopt),
            SessionBound::Excess::none);
  EXPECT_EQ(SessionBound::excess(state({longest + "a"}), std::nullopt),
            SessionBound::Excess::nameTooLong);
  EXPECT_EQ(SessionBound::excess(state({"www." + longest + "a"}), std::nullopt),
            SessionBound::Excess::nameTooLong);
  // A record that holds such a name already may still be extended without a new one.
  const LockdownState old = state({longest + "a"});
  EXPECT_EQ(SessionBound::excess(old, old), SessionBound::Excess::none);
}

TEST_F(SessionBoundTest, StartAndAddReachTheBoundAndGoNoFurther) {
  const Texts atBound = sites(SessionBound::maxSites, SessionBound::maxNameLength);
  ASSERT_EQ(start(atBound), std::nullopt);
  const auto state = stored();
  ASSERT_TRUE(state);
  // Each site is stored with its www form, so the list holds twice as many names as the bound
  // while siteCount still gives the bound itself.
  EXPECT_EQ(state->domains.size(), 2 * SessionBound::maxSites);
  EXPECT_EQ(SessionBound::siteCount(state->domains), SessionBound::maxSites);

  const std::string before = footprint();
  // Numbering goes on where atBound stopped, so this is a site the session lacks. The too-long
  // name would also be one site too many, but the reply gives its length as the reason.
  const Texts onePast = sites(1, SessionBound::maxNameLength, SessionBound::maxSites);
  const Texts tooLong = {std::string(SessionBound::maxNameLength + 1, 'b') + ".example"};
  EXPECT_EQ(start(onePast), Enforcer::tooManySitesText);
  EXPECT_EQ(add(onePast), Enforcer::tooManySitesText);
  EXPECT_EQ(add(tooLong), Enforcer::siteNameTooLongText);
  EXPECT_EQ(footprint(), before) << "a refused request changed the record or the blocking";
  EXPECT_EQ(stored(), state);

  // At the bound, a request that adds no site still goes through.
  EXPECT_EQ(add({atBound.front()}), std::nullopt);
  // A start during a running session extends it: the site is already there, so only the end moves,
  // from 600 to 3600 seconds after the start.
  EXPECT_EQ(start({atBound.back()}, 3600), std::nullopt);
  EXPECT_EQ(stored()->endsAt, Date::fromSecondsSince1970(startWall + 3600));
  EXPECT_EQ(stored()->domains.size(), state->domains.size());
}

TEST_F(SessionBoundTest, OnePastTheBoundStartsNothing) {
  const Texts onePast = sites(SessionBound::maxSites + 1, 20);
  const Texts tooLong = {std::string(SessionBound::maxNameLength + 1, 'a') + ".example"};
  struct Case {
    const char* what;
    std::optional<std::string> reply;
    const char* expected;
  };
  // The requests run while this list is being built, one after another in the order written; the
  // loop only compares the replies. Since all of them are refused, no record or block may exist
  // afterwards.
  const std::vector<Case> cases = {
      {"a lockdown of one site too many", start(onePast), Enforcer::tooManySitesText},
      {"a Pomodoro of one site too many", pomodoro(onePast), Enforcer::tooManySitesText},
      {"a lockdown of a name too long", start(tooLong), Enforcer::siteNameTooLongText},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reply, c.expected) << c.what;
  EXPECT_FALSE(std::filesystem::exists(statePath("lockdown.json.commit")));
  EXPECT_FALSE(hostsBlocked());
  EXPECT_EQ(start(sites(SessionBound::maxSites, 20)), std::nullopt);
}

TEST_F(SessionBoundTest, AnAdoptedSessionMayNotCarryTheLocalOnePastTheBound) {
  ASSERT_EQ(start(sites(SessionBound::maxSites, 20)), std::nullopt);
  const std::string before = footprint();
  // Builds what another device would send: a session of its own, ending in 900 seconds against the
  // local 600, so a merge can be told by the end it leaves.
  const auto incoming = [&](Texts domains) {
    const Date now = clocks.wall();
    return SyncSession::from(LockdownState{.endsAt = now + 900,
                                           .domains = Domain::normalizeAll(domains),
                                           .startedAt = now,
                                           .sessionId = "PHONE-SESSION"},
                             "phone")
        .encode();
  };
  // The later end alone would be acceptable, but one new site is too many, and the session is
  // refused whole: not even its end is taken.
  EXPECT_EQ(adopt(incoming(sites(1, 20, SessionBound::maxSites))), Enforcer::tooManySitesText);
  EXPECT_EQ(footprint(), before);
  // The same session with sites the local one has is merged: its later end is taken.
  EXPECT_EQ(adopt(incoming(sites(1, 20))), std::nullopt);
  EXPECT_EQ(stored()->endsAt, clocks.wall() + 900);
}

TEST_F(SessionBoundTest, ARecordStoredPastTheBoundIsServedAndEnforcedInFull) {
  // Written as an older build, which had no bound, stored it.
  const Texts names = Domain::normalizeAll(sites(SessionBound::maxSites + 500, 20));
  // Writing through records() goes around the bound that the listener's requests meet. The folder
  // must exist before the write, and reconcileOnLaunch() then puts the blocking in place from the
  // stored record, as at a daemon start.
  queue.sync([&] {
    enforcer->ensureStateDir();
    enforcer->records().write(*DaemonSession::started(names, 600, std::nullopt, clocks.wall(),
                                                      clocks.continuous(), clocks.bootId()));
    enforcer->reconcileOnLaunch();
  });
  // The last name is looked for because a list cut off at the bound would lose it first.
  EXPECT_NE(hosts().find("0.0.0.0 " + names.back() + "\n"), std::string::npos);
  EXPECT_EQ(status().domains, names);
  EXPECT_TRUE(snapshot().first);

  // The record already holds sites 0 to maxSites + 499, so number maxSites would not be new. Twice
  // the bound lies outside that range as long as the bound is at least 500.
  EXPECT_EQ(add(sites(1, 20, 2 * SessionBound::maxSites)), Enforcer::tooManySitesText);
  EXPECT_EQ(start({names.front()}, 3600), std::nullopt) << "a later end adds no site";
  EXPECT_EQ(stored()->domains.size(), names.size());
  EXPECT_EQ(stored()->endsAt, clocks.wall() + 3600);
}

TEST_F(SessionBoundTest, ASnapshotThatOneReplyCannotCarryIsRefusedWithItsReason) {
  // An older build's record of 30,000 long names: readable, but too large for a snapshot
  // once in base64.
  const Texts names = sites(30000, 250);
  // The names alone come to 30,000 × 250 = 7.5 million characters, and base64 turns every 3 bytes
  // into 4, which makes 10 million.
  queue.sync([&] {
    enforcer->ensureStateDir();
    enforcer->records().write(
        LockdownState{.endsAt = clocks.wall() + 600, .domains = names, .startedAt = clocks.wall()});
  });
  ASSERT_TRUE(stored()) << "the record must still be readable";
  const auto [data, error] = snapshot();
  EXPECT_FALSE(data);
  EXPECT_EQ(error, HelperListener::snapshotTooLargeText);
  EXPECT_EQ(status().domains, names);
}

TEST(StatusDomainsThatFit, ListsWhatOneFrameCarriesFromTheFirst) {
  const std::size_t mebibyte = 1024 * 1024;
  // For a frame of n whole mebibytes this makes n + 1 names of one mebibyte. All of them are too
  // many, and n would fill the frame with no room for the rest of the reply, so n - 1 fit: two
  // fewer than were made.
  Texts names(platform::maxFrameBytes / mebibyte + 1, std::string(mebibyte, 'a'));
  const std::size_t fit = platform::statusDomainsThatFit(names);
  EXPECT_EQ(fit, names.size() - 2);
  names.resize(fit);
  StatusWithTimingReply status;
  status.active = true;
  status.domains = std::move(names);
  const auto* method = HelperProtocol::method("statusWithTimingWithReply:");
  // Encodes and frames a real reply with the names that fit, so the estimate is held against the
  // encoder's actual size.
  EXPECT_NO_THROW(platform::frame(
      platform::encodeReply(*method, platform::statusWireValues(status, method->reply.size()))));
  EXPECT_EQ(platform::statusDomainsThatFit({"a.com", "b.com"}), 2u);
}

// Names shorter than any host name, as only a damaged or hand-made record holds: the list
// stops where a client stops reading, so that the reply is still taken.
TEST(StatusDomainsThatFit, ListsNoMoreNamesThanAClientReads) {
  // One-letter names take so little room that the limit on their number is reached before the
  // frame is full; one more than that limit must be left out.
  const Texts names(platform::maxStatusNames + 1, "a");
  const std::size_t fit = platform::statusDomainsThatFit(names);
  EXPECT_EQ(fit, platform::maxStatusNames);
  StatusWithTimingReply status;
  status.active = true;
  status.domains.assign(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(fit));
  const auto* method = HelperProtocol::method("statusWithTimingWithReply:");
  const std::string body =
      platform::encodeReply(*method, platform::statusWireValues(status, method->reply.size()));
  // Decoding is the client's side of the exchange: a reply with exactly the largest number of
  // names must still be accepted.
  EXPECT_NO_THROW(platform::decodeReply(*method, body));
}

}  // namespace
}  // namespace zorv
