/*
 * Tests the bounded in-memory request log and its timestamp text. Records go in through
 * record_request, which assigns rising ids and a time, may be amended by id through
 * update_request, and come out of list() newest first. Once 200 are held, each new record pushes
 * out the oldest, so an update can name a record that no longer exists.
 */
#include "inspector/store.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace orvantis::inspector {
namespace {

// The update tests rely on these fixed figures, such as a duration of 5 and a status of 200, to
// show what an update left alone.
std::uint64_t add(InspectorStore& store, std::string path = "/") {
  return store.record_request({0, "t1", {}, "GET", std::move(path), std::nullopt, 200, 5, 10, 20, "1.2.3.4"});
}

// "dddd-dd-ddTdd:dd:dd", then nothing or 3, 6 or 9 fraction digits, then "+00:00".
bool is_rfc3339_utc(const std::string& text) {
  // In this template a 'd' stands for any digit and every other character for itself.
  const std::string shape = "dddd-dd-ddTdd:dd:dd";
  // The 6 is the length of "+00:00". The size check comes first because the loop below indexes the
  // text by template position; the shortest accepted text has 19 + 6 = 25 characters.
  if (text.size() < shape.size() + 6 || !text.ends_with("+00:00")) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  const std::string fraction = text.substr(shape.size(), text.size() - shape.size() - 6);
  if (fraction.empty()) return true;
  // The fraction still includes its dot, so 3, 6 or 9 digits mean sizes 4, 7 or 10: ".123" has
  // size 4. The digit search therefore starts at index 1.
  if (fraction[0] != '.' || (fraction.size() != 4 && fraction.size() != 7 && fraction.size() != 10)) return false;
  return fraction.find_first_not_of("0123456789", 1) == std::string::npos;
}

std::vector<std::uint64_t> ids(const InspectorStore& store) {
  std::vector<std::uint64_t> out;
  for (const auto& r : store.list()) out.push_back(r.id);
  return out;
}

TEST(InspectorStore, KeepsFieldsAsGivenWithIdAndTimestamp) {
  InspectorStore store;
  const auto first =
      store.record_request({0, "tun-a", {}, "POST", "/x?y=1", "app.test", 404, 7, 100, 250, "203.0.113.9"});
  const auto second = store.record_request({0, "tun-b", {}, "HTTP", "/", std::nullopt, 0, 0, 3, 0, "::1"});
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);

  const auto list = store.list();
  ASSERT_EQ(list.size(), 2u);
  // The timestamp is copied from the result because it comes from the clock; its form is checked
  // separately at the end.
  InspectorRecord expected{2, "tun-b", list[0].timestamp, "HTTP", "/", std::nullopt, 0, 0, 3, 0, "::1"};
  EXPECT_EQ(list[0], expected);
  expected = {1, "tun-a", list[1].timestamp, "POST", "/x?y=1", "app.test", 404, 7, 100, 250, "203.0.113.9"};
  EXPECT_EQ(list[1], expected);
  EXPECT_TRUE(is_rfc3339_utc(list[0].timestamp)) << list[0].timestamp;
}

TEST(InspectorStore, KeepsTheNewest200) {
  InspectorStore store;
  for (int i = 0; i < 201; ++i) add(store);
  const auto listed = ids(store);
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_EQ(listed.front(), 201u);
  EXPECT_EQ(listed.back(), 2u);
  // Neighbours must differ by exactly one, which rules out gaps and duplicates between the two
  // ends checked above.
  for (std::size_t i = 1; i < listed.size(); ++i) EXPECT_EQ(listed[i - 1], listed[i] + 1);
  EXPECT_EQ(add(store), 202u) << "ids are never reused";
}

TEST(InspectorStore, UpdateSetsFinalFiguresOfThatRecordOnly) {
  InspectorStore store;
  const auto a = add(store, "/a");
  const auto b = add(store, "/b");
  store.update_request(a, 900, 1000, 2000);

  const auto list = store.list();
  // The list is newest first, so the older record, the one updated, is at index 1.
  EXPECT_EQ(list[1].id, a);
  EXPECT_EQ(list[1].duration_ms, 900u);
  EXPECT_EQ(list[1].req_bytes, 1000u);
  EXPECT_EQ(list[1].resp_bytes, 2000u);
  EXPECT_EQ(list[1].status, 200u) << "status stays";
  EXPECT_EQ(list[0].id, b);
  EXPECT_EQ(list[0].duration_ms, 5u);
}

TEST(InspectorStore, UpdateOfPushedOutRecordChangesNothing) {
  InspectorStore store;
  const auto gone = add(store);
  for (int i = 0; i < 200; ++i) add(store);
  const auto before = store.list();
  // The first id was pushed out by the 200 later records and 9999 was never issued. Both updates
  // must be ignored, and must not land on whichever record now fills the old place.
  store.update_request(gone, 1, 1, 1);
  store.update_request(9999, 1, 1, 1);
  EXPECT_EQ(store.list(), before);
}

TEST(InspectorStore, ConcurrentStreamsGetDistinctIds) {
  InspectorStore store;
  constexpr int kThreads = 4, kEach = 150;
  // The outer vector is sized before the threads start and each thread appends only to its own
  // entry, so the test needs no lock.
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto id = add(store);
        // Updating and listing here makes the store's readers and writers overlap with the
        // recording threads.
        store.update_request(id, 1, 2, 3);
        (void)store.list();
        got[t].push_back(id);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::uint64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  // 600 distinct ids with a minimum of 1 and a maximum of 600 leave no room for a gap or a repeat.
  EXPECT_EQ(all.size(), std::size_t(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), std::uint64_t(kThreads * kEach));
  EXPECT_EQ(store.list().size(), InspectorStore::kCapacity);
}

TEST(FormatTimestamp, UsesFewestExactFractionDigitsAndNumericOffset) {
  using namespace std::chrono;
  // 2024-02-29T23:59:58 UTC
  const sys_seconds base = sys_days{year{2024} / February / 29} + 23h + 59min + 58s;
  // Fractions are written in whole groups of three digits: 123400us gives ".123400", not ".1234",
  // and 100ms keeps its zeros. A zero fraction drops the dot as well.
  const struct {
    nanoseconds fraction;
    const char* expected;
  } cases[] = {
      {0ns, "2024-02-29T23:59:58+00:00"},           {123ms, "2024-02-29T23:59:58.123+00:00"},
      {100ms, "2024-02-29T23:59:58.100+00:00"},     {123400us, "2024-02-29T23:59:58.123400+00:00"},
      {1us, "2024-02-29T23:59:58.000001+00:00"},    {100us, "2024-02-29T23:59:58.000100+00:00"},
      {1ns, "2024-02-29T23:59:58.000000001+00:00"}, {999999999ns, "2024-02-29T23:59:58.999999999+00:00"},
  };
  for (const auto& c : cases) {
    // The cast converts to the clock's own tick. The 1 ns and 999999999 ns cases need a clock with
    // nanosecond ticks, since a coarser one would cut their last digits.
    const auto time = time_point_cast<system_clock::duration>(base + c.fraction);
    EXPECT_EQ(format_timestamp(time), c.expected) << c.fraction.count() << " ns";
  }
  EXPECT_EQ(format_timestamp(sys_days{year{1970} / 1 / 1}), "1970-01-01T00:00:00+00:00");
}

}  // namespace
}  // namespace orvantis::inspector
