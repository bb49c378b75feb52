#include "guard/upstream_sessions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "guard/ip_filter.hpp"

namespace corvd::guard {
namespace {

using Kind = UpstreamSessions::Kind;
using namespace std::chrono_literals;

// A session of kind for owner (or kept for key) from address; false when refused.
bool Open(UpstreamSessions& t, const std::string& id, const std::string& address, Kind kind = Kind::Opened,
          const std::string& who = "alice", bool signedIn = false) {
  auto place = t.Reserve({.address = address, .signedIn = signedIn});
  if (!place) return false;
  UpstreamSessions::Record r{.kind = kind};
  (kind == Kind::Kept ? r.key : r.owner) = who;
  return t.Add(*place, id, r);
}

TEST(UpstreamSessions, OnlyItsCallerNamesASessionAndNobodyAKeptOne) {
  UpstreamSessions t;
  EXPECT_FALSE(t.Owns("s1", "alice"));  // never seen opened: nobody's
  ASSERT_TRUE(Open(t, "s1", "10.0.0.1"));
  EXPECT_TRUE(t.Owns("s1", "alice"));
  EXPECT_FALSE(t.Owns("s1", "bob"));
  EXPECT_FALSE(t.Owns("s1", "alice\n"));
  // A later reply naming it gives it to nobody else, and takes no room.
  EXPECT_FALSE(Open(t, "s1", "10.0.0.2", Kind::Opened, "bob"));
  EXPECT_TRUE(t.Owns("s1", "alice"));
  EXPECT_EQ(t.SizeOf("10.0.0.2"), 0u);
  // A kept session is found by its key and named by nobody, its key's holder included.
  ASSERT_TRUE(Open(t, "k1", "10.0.0.1", Kind::Kept, "person\ngithub\n7"));
  EXPECT_EQ(t.KeptFor("person\ngithub\n7").value_or(""), "k1");
  EXPECT_FALSE(t.KeptFor("person\ngithub\n8"));
  EXPECT_FALSE(t.Owns("k1", "person\ngithub\n7"));
  EXPECT_FALSE(t.Owns("k1", ""));
  t.Forget("k1");
  EXPECT_FALSE(t.KeptFor("person\ngithub\n7"));
  const std::string record = t.RecordOf("s1");
  EXPECT_FALSE(record.empty());
  t.Forget("s1");
  EXPECT_FALSE(t.Owns("s1", "alice"));
  EXPECT_EQ(t.RecordOf("s1"), "");
  // The same id held again is another record: nothing kept for the first is the second's.
  ASSERT_TRUE(Open(t, "s1", "10.0.0.1", Kind::Opened, "bob"));
  EXPECT_NE(t.RecordOf("s1"), record);
  t.Forget("s1");
  // No id, or one too long to be a session's, is held by anyone; its room is given back.
  EXPECT_FALSE(Open(t, "", "10.0.0.1"));
  EXPECT_FALSE(Open(t, std::string(UpstreamSessions::kMaxIDBytes + 1, 'x'), "10.0.0.1"));
  EXPECT_EQ(t.Size(), 0u);
  EXPECT_EQ(t.SizeOf("10.0.0.1"), 0u);
}

// Past an address's bound its callers read 429 and why; past the whole, 503. A place held for
// a session being opened counts, and is given back when nothing is recorded in it.
TEST(UpstreamSessions, BoundedPerAddressAndInTotal) {
  UpstreamSessions t({.perAddress = 2, .total = 8});
  ASSERT_TRUE(Open(t, "a1", "10.0.0.1"));
  auto held = t.Reserve({.address = "10.0.0.1"});
  ASSERT_TRUE(held);
  auto refused = t.Reserve({.address = "10.0.0.1"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 429);
  EXPECT_EQ(refused.error().why,
            "Corvendal Guard: this address holds 2 upstream sessions, its limit; end one (DELETE) or let one idle out");
  held->Release();
  EXPECT_TRUE(Open(t, "a2", "10.0.0.1"));
  // One IPv6 network is one address; another network is another.
  EXPECT_TRUE(Open(t, "v1", "2001:db8:1:2::1"));
  EXPECT_TRUE(Open(t, "v2", "2001:db8:1:2:ffff::9"));
  EXPECT_EQ(t.Reserve({.address = "2001:db8:1:2::abcd"}).error().status, 429);
  EXPECT_TRUE(Open(t, "v3", "2001:db8:1:3::1"));
  // Callers who are not signed in fill three quarters of the whole; the rest is the signed-in's.
  EXPECT_TRUE(Open(t, "b1", "10.0.0.2"));
  auto share = t.Reserve({.address = "10.0.0.3"});
  ASSERT_FALSE(share);
  EXPECT_EQ(share.error().status, 503);
  EXPECT_EQ(share.error().why,
            "Corvendal Guard: callers who are not signed in hold 6 upstream sessions, their share; sign in or try "
            "again later");
  EXPECT_TRUE(Open(t, "p1", "10.0.0.3", Kind::Kept, "person\np", true));
  EXPECT_TRUE(Open(t, "p2", "10.0.0.4", Kind::Kept, "person\nq", true));
  auto full = t.Reserve({.address = "10.0.0.5", .signedIn = true});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().status, 503);
  EXPECT_EQ(full.error().why, "Corvendal Guard: the guard holds 8 upstream sessions, its limit; try again later");
  // An ended session gives its room back.
  t.Forget("b1");
  EXPECT_TRUE(Open(t, "p3", "10.0.0.5", Kind::Kept, "person\nr", true));
  EXPECT_EQ(t.Size(), 8u);
}

// A session handed to a caller that never named it again makes room for that address's next;
// one its caller named, one in use, or another address's never does.
TEST(UpstreamSessions, AnUnclaimedHandedBackSessionMakesRoomForItsAddressOnly) {
  UpstreamSessions t({.perAddress = 2, .total = 100});
  ASSERT_TRUE(Open(t, "h1", "10.0.0.1", Kind::HandedBack));
  ASSERT_TRUE(Open(t, "h2", "10.0.0.1", Kind::HandedBack));
  ASSERT_TRUE(t.Owns("h1", "alice"));  // named back: claimed
  {
    auto busy = t.Using("h2");
    EXPECT_FALSE(t.Reserve({.address = "10.0.0.1"}));
  }
  EXPECT_TRUE(t.Reserve({.address = "10.0.0.2"}));
  auto place = t.Reserve({.address = "10.0.0.1"});
  ASSERT_TRUE(place);
  EXPECT_EQ(place->reclaimed, std::vector<std::string>{"h2"});
  EXPECT_FALSE(t.Owns("h2", "alice"));
  EXPECT_TRUE(t.Owns("h1", "alice"));
  EXPECT_TRUE(t.Add(*place, "h3", {.kind = Kind::HandedBack, .owner = "alice"}));
  ASSERT_TRUE(t.Owns("h3", "alice"));
  EXPECT_FALSE(t.Reserve({.address = "10.0.0.1"}));
}

// A session for a signed-in account from address; false when refused.
bool OpenAs(UpstreamSessions& t, const std::string& id, const std::string& address, const std::string& account) {
  auto place = t.Reserve({.address = address, .signedIn = true, .account = account});
  if (!place) return false;
  return t.Add(*place, id, {.kind = Kind::Opened, .owner = account + address});
}

// The callers of one address who are not signed in leave a quarter of its room to signed-in
// colleagues; one account takes at most half of the room kept for the signed-in, from any
// number of addresses.
TEST(UpstreamSessions, AddressesAndAccountsHaveShares) {
  UpstreamSessions t({.perAddress = 8, .total = 64});
  const auto sh = t.SharesNow();
  EXPECT_EQ(sh.anonymousPerAddress, 6u);
  EXPECT_EQ(sh.perAccount, 8u);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(Open(t, "a" + std::to_string(i), "10.0.0.1"));
  auto anon = t.Reserve({.address = "10.0.0.1"});
  ASSERT_FALSE(anon);
  EXPECT_EQ(anon.error().status, 429);
  EXPECT_EQ(anon.error().why,
            "Corvendal Guard: callers of this address who are not signed in hold 6 upstream sessions, their limit; "
            "sign in, end one (DELETE) or let one idle out");
  EXPECT_TRUE(OpenAs(t, "c1", "10.0.0.1", "carol"));
  EXPECT_TRUE(OpenAs(t, "d1", "10.0.0.1", "dave"));
  EXPECT_EQ(t.Reserve({.address = "10.0.0.1", .signedIn = true, .account = "erin"}).error().status, 429);
  // One account from many addresses: its share, then why.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(OpenAs(t, "m" + std::to_string(i), "10.1.0." + std::to_string(i), "mallory"));
  auto more = t.Reserve({.address = "10.1.0.99", .signedIn = true, .account = "mallory"});
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().status, 429);
  EXPECT_EQ(more.error().why,
            "Corvendal Guard: this account holds 8 upstream sessions, its limit; end one (DELETE) or let one idle out");
  EXPECT_TRUE(OpenAs(t, "o1", "10.1.0.99", "oscar"));
  t.Forget("m0");
  EXPECT_TRUE(OpenAs(t, "m8", "10.1.0.99", "mallory"));
}

// The upstream's own limit, told or learnt from its refusal, narrows the whole and the shares in
// it; a signed-in caller then takes the place of an unclaimed anonymous session held past the
// anonymous share, which its owner ends upstream.
TEST(UpstreamSessions, TheUpstreamsLimitNarrowsTheShares) {
  UpstreamSessions told({.perAddress = 32, .total = 1024, .upstreamLimit = 32});
  EXPECT_EQ(told.SharesNow().total, 32u);
  EXPECT_EQ(told.SharesNow().anonymous, 24u);
  for (int a = 0; a < 3; ++a)
    for (int i = 0; i < 8; ++i)
      ASSERT_TRUE(Open(told, std::to_string(a) + "-" + std::to_string(i), "10.0.0." + std::to_string(a)));
  EXPECT_EQ(told.Reserve({.address = "10.0.0.9"}).error().status, 503);
  EXPECT_TRUE(OpenAs(told, "p1", "10.0.0.9", "pat"));

  UpstreamSessions learnt({.perAddress = 32, .total = 1024});
  for (int a = 0; a < 4; ++a)
    for (int i = 0; i < 8; ++i)
      ASSERT_TRUE(Open(learnt, std::to_string(a) + "-" + std::to_string(i), "10.0.0." + std::to_string(a),
                       Kind::HandedBack, "anon" + std::to_string(a)));
  learnt.UpstreamFull();
  EXPECT_EQ(learnt.SharesNow().total, 32u);
  EXPECT_EQ(learnt.Reserve({.address = "10.0.0.9"}).error().status, 503);
  auto person = learnt.Reserve({.address = "10.0.0.9", .signedIn = true, .account = "pat"});
  ASSERT_TRUE(person);
  ASSERT_EQ(person->reclaimed.size(), 1u);
  EXPECT_FALSE(learnt.Knows(person->reclaimed.front()));
  EXPECT_EQ(learnt.Size(), 31u);
  // A limit learnt from fewer sessions than a handful is taken as that handful; with none held,
  // a refusal speaks of others' sessions and teaches nothing.
  UpstreamSessions few({.perAddress = 32, .total = 1024});
  few.UpstreamFull();
  EXPECT_EQ(few.SharesNow().total, 1024u);
  ASSERT_TRUE(Open(few, "f1", "10.0.0.1"));
  few.UpstreamFull();
  EXPECT_EQ(few.SharesNow().total, UpstreamSessions::kLeastLearned);
}

// What was learnt grows back a place at a time, up to the guard's own bound; a signed-in caller
// meanwhile takes the place of an anonymous session past the anonymous share even once its
// owner named it, as long as nothing is under way in it.
TEST(UpstreamSessions, ALearntLimitGrowsBackAndLeavesSignedInCallersAPlace) {
  UpstreamSessions t({.perAddress = 32, .total = 10, .growBack = 200ms});
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(
        Open(t, "a" + std::to_string(i), "10.0.1." + std::to_string(i), Kind::HandedBack, "anon" + std::to_string(i)));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(t.Owns("a" + std::to_string(i), "anon" + std::to_string(i)));
  t.UpstreamFull();
  EXPECT_EQ(t.SharesNow().total, 8u);
  EXPECT_EQ(t.Reserve({.address = "10.0.2.1"}).error().status, 503);
  auto busy = t.Using("a0");
  auto person = t.Reserve({.address = "10.0.2.2", .signedIn = true, .account = "pat"});
  ASSERT_TRUE(person);
  ASSERT_EQ(person->reclaimed.size(), 1u);
  EXPECT_NE(person->reclaimed.front(), "a0") << "a session with a request under way stays";
  for (auto until = std::chrono::steady_clock::now() + 10s;
       t.SharesNow().total < 10 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(t.SharesNow().total, 10u) << "grown back to the guard's own bound, and no further";
}

// Idle sessions are taken out, once nothing is under way in them; a kept one also at its end.
TEST(UpstreamSessions, IdleAndEndedSessionsAreTakenOut) {
  UpstreamSessions t({.perAddress = 10, .total = 10, .idle = 1min});
  ASSERT_TRUE(Open(t, "s1", "10.0.0.1"));
  ASSERT_TRUE(Open(t, "s2", "10.0.0.1"));
  auto place = t.Reserve({.address = "10.0.0.1"});
  ASSERT_TRUE(place);
  ASSERT_TRUE(t.Add(*place, "k1", {.kind = Kind::Kept, .key = "zaza\nj", .endsAt = 1000}));
  const auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.TakeIdle(now, 999).empty());
  EXPECT_EQ(t.TakeIdle(now, 1000), std::vector<std::string>{"k1"});
  EXPECT_FALSE(t.KeptFor("zaza\nj"));
  auto use = t.Using("s1");
  EXPECT_EQ(t.TakeIdle(now + 2min, 0), std::vector<std::string>{"s2"});
  EXPECT_EQ(t.Size(), 1u);
  EXPECT_TRUE(t.Owns("s1", "alice"));
  // Stopping, the guard takes out every one, in use or not, and their room with them.
  EXPECT_EQ(t.TakeAll(), std::vector<std::string>{"s1"});
  EXPECT_EQ(t.Size(), 0u);
  EXPECT_EQ(t.SizeOf("10.0.0.1"), 0u);
}

TEST(AddressBucket, AnIPv6NetworkIsOneAddress) {
  EXPECT_EQ(AddressBucket("10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(AddressBucket("2001:db8::1"), AddressBucket("2001:db8:0:0:ffff::2"));
  EXPECT_NE(AddressBucket("2001:db8::1"), AddressBucket("2001:db8:0:1::1"));
  EXPECT_EQ(AddressBucket("::ffff:10.1.2.3"), "::ffff:10.1.2.3");
  EXPECT_EQ(AddressBucket("not an address"), "not an address");
}

}  // namespace
}  // namespace corvd::guard
