// Who keeps a place on the block page server when the places run out: each case a
// sequence of connections arriving, answering and ending, with what the shares decide.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "CaseNames.hpp"
#include "zorv/blocker/ConnectionShares.hpp"

namespace zorv {
namespace {

using Kind = ConnectionShares::Admission::Kind;
using Id = ConnectionShares::Id;
using User = ConnectionShares::User;

constexpr uid_t alice = 1000;
constexpr uid_t nobody = 65534;

// Half input, half expectation: `id` and `user` go to `admit`, while `kind` and `closed` are what
// it must return.
struct Arrives {
  Id id;
  User user;
  Kind kind;
  // The connection that loses its place, served or waiting, to let this one in. Left empty, it
  // demands that nobody is closed, since the whole admission is compared.
  std::optional<Id> closed = std::nullopt;
};
// Nothing is checked at this step itself; its effect shows in which connection a later arrival
// closes.
struct Answers {
  Id id;
};
struct Ends {
  Id id;
  // Left empty, it expects that nobody moves up, as when the ended connection was itself only
  // waiting.
  std::optional<Id> next = std::nullopt;  // the waiting connection that takes its place
};
using Step = std::variant<Arrives, Answers, Ends>;

// `count` connections of `user` from `first` on, each served.
std::vector<Step> served(Id first, std::size_t count, User user) {
  std::vector<Step> steps;
  // These steps are checked like the others, so `count` has to fit the places still free. For
  // example, served(1, 3, nobody) expects connections 1, 2 and 3 to be served with none closed.
  for (Id id = first; id < first + count; ++id) steps.push_back(Arrives{id, user, Kind::serve});
  return steps;
}

// Joins two sequences in order, which matters because age among connections follows from the order
// they arrive in.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct SharesCase {
  std::string name;
  std::size_t places;
  std::size_t waitingPlaces;
  std::vector<Step> steps;
};

class Shares : public ::testing::TestWithParam<SharesCase> {};

TEST_P(Shares, DecideExactlyThis) {
  const SharesCase& c = GetParam();
  // Each case starts from empty shares, so the cases can all number their connections from 0.
  ConnectionShares shares(c.places, c.waitingPlaces);
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    // Counts from 0 over the joined list: after served(0, 4, nobody), the first step written out
    // in the case is step 4.
    SCOPED_TRACE("step " + std::to_string(i));
    if (const auto* arrives = std::get_if<Arrives>(&c.steps[i])) {
      EXPECT_EQ(shares.admit(arrives->id, arrives->user),
                (ConnectionShares::Admission{arrives->kind, arrives->closed}));
    } else if (const auto* answers = std::get_if<Answers>(&c.steps[i])) {
      shares.answering(answers->id);
    } else {
      // The last alternative is taken without a test, so a new kind of step needs its own branch
      // above or `std::get` throws here.
      const auto& ends = std::get<Ends>(c.steps[i]);
      EXPECT_EQ(shares.ended(ends.id), ends.next);
    }
    // Both limits are checked after every step, not just at the end, so a connection closed to
    // make room must stop counting at once: when 4 replaces 1 with four places, four are served,
    // not five.
    EXPECT_LE(shares.served(), c.places);
    EXPECT_LE(shares.waiting(), c.waitingPlaces);
  }
}

// In the first case the crowd holds 0 to 3 and 0 is answering, so 4 displaces 1 and 5 displaces 2;
// with two places each, 6 waits. In the case of the fewest places, both users hold two until 2
// ends: alice then holds one, so her 5 goes ahead of 4, which has waited longer. In the case with
// a single place, 3 displaces 0, so the later end of 0 hands on nothing, and 2 moves up only when
// 3 ends; the end of 7, which never arrived, changes nothing.
INSTANTIATE_TEST_SUITE_P(
    ConnectionShares, Shares,
    ::testing::Values(
        SharesCase{
            "another user's newcomer takes the place of the crowd's oldest idle connection", 4, 2,
            served(0, 4, nobody) + std::vector<Step>{Answers{0}, Arrives{4, alice, Kind::serve, 1},
                                                     Arrives{5, alice, Kind::serve, 2},
                                                     Arrives{6, alice, Kind::wait}}},
        SharesCase{"a crowd whose connections all answer loses its oldest all the same", 3, 1,
                   served(0, 3, nobody) + std::vector<Step>{Answers{0}, Answers{1}, Answers{2},
                                                            Arrives{3, alice, Kind::serve, 0}}},
        SharesCase{
            "the crowd's own newcomer waits and never takes a place from another user", 4, 2,
            served(0, 1, alice) + served(1, 3, nobody) +
                std::vector<Step>{Arrives{4, nobody, Kind::wait}, Arrives{5, nobody, Kind::wait},
                                  // The line is full: the crowd's oldest waiting goes.
                                  Arrives{6, nobody, Kind::wait, 4}}},
        SharesCase{"a full line closes the oldest waiting of the user with the most waiting", 2, 3,
                   served(0, 1, alice) + served(1, 1, nobody) +
                       std::vector<Step>{
                           Arrives{2, nobody, Kind::wait}, Arrives{3, nobody, Kind::wait},
                           Arrives{4, nobody, Kind::wait}, Arrives{5, alice, Kind::wait, 2}}},
        SharesCase{
            "a newcomer whose user ties for the most waiting, with none older, is refused", 2, 1,
            served(0, 1, alice) + served(1, 1, nobody) +
                std::vector<Step>{Arrives{2, alice, Kind::wait}, Arrives{3, nobody, Kind::refuse}}},
        SharesCase{"one user's clients beyond the places wait, and take the places in order", 2, 4,
                   served(0, 2, alice) + std::vector<Step>{Arrives{2, alice, Kind::wait},
                                                           Arrives{3, alice, Kind::wait},
                                                           Ends{0, 2}, Ends{2, 3}, Ends{3}}},
        SharesCase{"a freed place goes to the waiting user holding the fewest places", 4, 4,
                   served(0, 2, nobody) + served(2, 2, alice) +
                       std::vector<Step>{Arrives{4, nobody, Kind::wait},
                                         Arrives{5, alice, Kind::wait}, Ends{2, 5}, Ends{0, 4}}},
        SharesCase{"a waiting connection that ends frees no place, and one closed to make room "
                   "frees none either",
                   1, 2,
                   served(0, 1, alice) + std::vector<Step>{Arrives{1, alice, Kind::wait}, Ends{1},
                                                           Arrives{2, alice, Kind::wait},
                                                           Arrives{3, nobody, Kind::serve, 0},
                                                           Ends{0}, Ends{3, 2}, Ends{7}}},
        SharesCase{
            "peers whose owner is unknown share as one user", 2, 1,
            served(0, 2, std::nullopt) + std::vector<Step>{Arrives{2, alice, Kind::serve, 0},
                                                           Arrives{3, std::nullopt, Kind::wait}}}),
    CaseNames::byName);

}  // namespace
}  // namespace zorv
