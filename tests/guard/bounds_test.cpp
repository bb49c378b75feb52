// What the guard holds as a whole: whom an address counts as for rates and caps, the calls in
// flight with the places kept for signed-in callers, and the bounds its open-file limit allows.
#include <gtest/gtest.h>

#include "guard/call_places.hpp"
#include "guard/ip_filter.hpp"
#include "guard/rate_limiter.hpp"
#include "guard/serving.hpp"

namespace corvd::guard {
namespace {

TEST(RateKeyOf, AnIPv6ClientIsItsWholeSlash64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"203.0.113.7:5000", "203.0.113.7"},
      {"203.0.113.7", "203.0.113.7"},
      {"[2001:db8:1:2:3:4:5:6]:443", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::1]:443", "2001:db8:1:3::/64"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"[::1]:80", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& [addr, key] : cases) EXPECT_EQ(RateKeyOf(addr), key) << addr;

  // Two addresses of one /64 share a bucket; the next /64 has its own.
  RateLimiter limiter(60, 1);
  EXPECT_TRUE(limiter.Allow(RateKeyOf("[2001:db8:1:2::1]:1")));
  EXPECT_FALSE(limiter.Allow(RateKeyOf("[2001:db8:1:2::99]:2")));
  EXPECT_TRUE(limiter.Allow(RateKeyOf("[2001:db8:1:3::1]:1")));
  limiter.Stop();
}

TEST(CallPlaces, SignedInCallersKeepTheirReserve) {
  CallPlaces places(4, 1);
  std::vector<CallPlaces::Place> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(places.Take(false));
    EXPECT_TRUE(held.back());
  }
  EXPECT_FALSE(places.Take(false)) << "the last place is kept";
  auto signedIn = places.Take(true);
  EXPECT_TRUE(signedIn);
  EXPECT_FALSE(places.Take(true)) << "every place taken";
  EXPECT_EQ(places.InFlight(), 4u);
  held.pop_back();
  EXPECT_FALSE(places.Take(false)) << "signed-in calls count against the others' share too";
  signedIn = CallPlaces::Place();
  EXPECT_TRUE(places.Take(false)) << "a place given back is taken again";
  EXPECT_EQ(places.InFlight(), 2u) << "and given back once more at once";
  CallPlaces unbounded(0, 0);
  std::vector<CallPlaces::Place> many;
  for (int i = 0; i < 1000; ++i) many.push_back(unbounded.Take(false));
  EXPECT_TRUE(many.back());
}

// Of the places kept for signed-in callers one account takes a quarter, from however many
// addresses; another person is served meanwhile, and a place given back is the account's again.
TEST(CallPlaces, OneAccountTakesItsShareOfTheReserve) {
  CallPlaces places(16, 8);
  ASSERT_EQ(places.ReservePerAccount(), 2u);
  std::vector<CallPlaces::Place> held;
  for (int i = 0; i < 8; ++i) held.push_back(places.Take(false));
  EXPECT_FALSE(places.Take(false));
  std::vector<CallPlaces::Place> alice;
  for (int i = 0; i < 2; ++i) alice.push_back(places.Take(true, "alice"));
  for (const auto& p : alice) EXPECT_TRUE(p);
  EXPECT_FALSE(places.Take(true, "alice")) << "her share of the reserve is taken";
  auto bob = places.Take(true, "bob");
  EXPECT_TRUE(bob) << "another person is served";
  alice.pop_back();
  EXPECT_TRUE(places.Take(true, "alice")) << "a place she gave back is hers again";
  held.clear();
  std::vector<CallPlaces::Place> more;
  for (int i = 0; i < 6; ++i) more.push_back(places.Take(true, "alice"));
  for (const auto& p : more) EXPECT_TRUE(p) << "outside the reserve her share does not count";
  EXPECT_EQ(places.InFlight(), 8u);
}

// Streams have places of their own: however many are open, calls keep all theirs; one holder
// takes at most its share, and the last stream places stay for signed-in callers.
TEST(CallPlaces, StreamsTakeTheirOwnBoundedShare) {
  CallPlaces places(64, 16);
  const auto sh = places.StreamBounds();
  ASSERT_EQ(sh.total, 16u);
  ASSERT_EQ(sh.reserved, 4u);
  ASSERT_EQ(sh.perHolder, 2u);
  std::vector<CallPlaces::Place> streams;
  streams.push_back(places.TakeStream("account\nalice", true));
  streams.push_back(places.TakeStream("account\nalice", true));
  EXPECT_FALSE(places.TakeStream("account\nalice", true)) << "one account, from any address, holds its share";
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 2; ++j) streams.push_back(places.TakeStream("address\n10.0.0." + std::to_string(i), false));
  for (const auto& s : streams) EXPECT_TRUE(s);
  EXPECT_FALSE(places.TakeStream("address\n10.0.0.9", false)) << "anonymous streams leave the reserve";
  auto bob = places.TakeStream("account\nbob", true);
  EXPECT_TRUE(bob) << "another person is served";
  EXPECT_EQ(places.Streams(), 13u);
  std::vector<CallPlaces::Place> calls;
  for (int i = 0; i < 48; ++i) calls.push_back(places.Take(false));
  EXPECT_TRUE(calls.back()) << "streams take no call's place";
  EXPECT_EQ(places.InFlight(), 48u);
  streams.erase(streams.begin());
  EXPECT_TRUE(places.TakeStream("account\nalice", true)) << "a stream that ended gives its place back";
}

// Every connection, call and thread fits in the open-file limit, whatever it is; the operator's
// own numbers are taken as given.
TEST(BoundsFor, WhatTheOpenFileLimitAllows) {
  for (uint64_t files : {uint64_t{1024}, uint64_t{4096}, uint64_t{20000}, uint64_t{1} << 20}) {
    const ResourceBounds b = BoundsFor(files);
    EXPECT_LE(b.conns + 4 * b.calls + static_cast<std::size_t>(b.workers) + 128 + 256, std::max<uint64_t>(files, 1024))
        << files;
    EXPECT_GE(b.workers, static_cast<int>(b.calls + 2 * b.streams)) << files;
    EXPECT_GT(b.reservedConns, 0u);
    EXPECT_GT(b.reservedCalls, 0u);
    EXPECT_LT(b.reservedConns, b.conns);
    EXPECT_LT(b.reservedCalls, b.calls);
    EXPECT_LE(b.conns, 8192u);
    EXPECT_LE(b.calls, 256u);
  }
  EXPECT_EQ(BoundsFor(1024).calls, 64u);
  EXPECT_EQ(BoundsFor(1 << 20).conns, 8192u);
  const ResourceBounds own = BoundsFor(1024, 5000, 300);
  EXPECT_EQ(own.conns, 5000u);
  EXPECT_EQ(own.calls, 300u);
  EXPECT_EQ(own.reservedCalls, 75u);
}

}  // namespace
}  // namespace corvd::guard
