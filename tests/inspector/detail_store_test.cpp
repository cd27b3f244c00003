// Heads and bodies in the store: replacing, the memory bound, replay marks
// and the status classes.
#include <gtest/gtest.h>

#include "inspector/store.hpp"

namespace orvantis::inspector {
namespace {

// The id 0 and the empty timestamp are placeholders. Callers must use the id returned by the
// store.
std::uint64_t add_with_status(InspectorStore& store, std::uint16_t status = 200) {
  return store.record_request({0, "t1", {}, "GET", "/", std::nullopt, status, 5, 10, 20, "1.2.3.4"});
}

// A detail of about `body` bytes per body and `head` bytes of headers per head.
ExchangeDetail detail(std::size_t body, std::size_t head = 0) {
  ExchangeDetail d;
  d.request = RequestDetail{"POST", "/", "HTTP/1.1", {{"X-Pad", std::string(head, 'h')}}, {}, true};
  // Only the kept part is capped at kBodyKeep while `size` holds the full length, the same split
  // that a capture reports for a long body.
  d.request->body.kept.assign(std::min(body, kBodyKeep), 'q');
  d.request->body.size = body;
  d.response = ResponseDetail{200, "OK", "HTTP/1.1", {{"X-Pad", std::string(head, 'h')}}, {}, true};
  d.response->body.kept.assign(std::min(body, kBodyKeep), 'r');
  d.response->body.size = body;
  return d;
}

TEST(InspectorStoreDetail, AttachReplacesAndFindReturnsIt) {
  InspectorStore store;
  const auto id = add_with_status(store);
  EXPECT_FALSE(store.find(id)->detail);
  store.attach_detail(id, detail(10));
  store.attach_detail(id, detail(30));
  const auto found = store.find(id);
  ASSERT_TRUE(found && found->detail);
  EXPECT_EQ(*found->detail, detail(30));
  // The total equals one detail, not two, so replacing must take off the bytes of the earlier
  // detail before adding the new ones.
  EXPECT_EQ(store.detail_bytes(), memory_of(detail(30)));
  // The time comes from the 5 passed in add_with_status, as the record has a status.
  EXPECT_EQ(found->first_byte_ms, 5u);
  EXPECT_FALSE(found->replay_of);
  EXPECT_FALSE(store.find(id + 1));

  store.attach_detail(id + 7, detail(10));  // unknown: nothing happens
  EXPECT_EQ(store.detail_bytes(), memory_of(detail(30)));
}

TEST(InspectorStoreDetail, ARecordMadeWithoutAnswerHasNoFirstByte) {
  InspectorStore store;
  // Status 0 stands for no answer. The 9 ms passed here must then not be reported as a first byte
  // time.
  const auto id = store.record_request({0, "t", {}, "GET", "/", std::nullopt, 0, 9, 40, 0, "1.2.3.4"});
  EXPECT_FALSE(store.find(id)->first_byte_ms);
}

TEST(InspectorStoreDetail, OverBudgetDropsOldestBodiesFirstThenHeads) {
  // Room for four records' heads but only three records' bodies.
  const std::size_t one = memory_of(detail(1000, 100));
  // Each detail keeps two bodies of 1000 bytes. Four details need 4 * one, so dropping both bodies
  // of the oldest record frees 2000 and lands exactly on the budget. That makes the equality below
  // strict: dropping anything more would also fail.
  const std::size_t budget = 4 * one - 2000;
  InspectorStore store(budget);
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(add_with_status(store));
    store.attach_detail(ids.back(), detail(1000, 100));
  }
  EXPECT_EQ(store.detail_bytes(), 3 * one);
  ids.push_back(add_with_status(store));
  store.attach_detail(ids.back(), detail(1000, 100));

  EXPECT_EQ(store.detail_bytes(), budget);
  const auto oldest = store.find(ids[0])->detail;
  ASSERT_TRUE(oldest);
  EXPECT_TRUE(oldest->request->body.dropped);
  EXPECT_TRUE(oldest->request->body.kept.empty());
  EXPECT_EQ(oldest->request->body.size, 1000u) << "the size stays";
  EXPECT_EQ(oldest->request->headers, detail(1000, 100).request->headers) << "heads stay while bodies can go";
  EXPECT_FALSE(store.find(ids[1])->detail->request->body.dropped);
  EXPECT_FALSE(store.find(ids[3])->detail->response->body.dropped);

  // Heads alone over the budget: the oldest heads go as well.
  InspectorStore tight(memory_of(detail(0, 5000)) + 10);
  const auto a = add_with_status(tight);
  tight.attach_detail(a, detail(0, 5000));
  const auto b = add_with_status(tight);
  tight.attach_detail(b, detail(0, 5000));
  EXPECT_FALSE(tight.find(a)->detail);
  EXPECT_TRUE(tight.find(b)->detail);
  EXPECT_LE(tight.detail_bytes(), memory_of(detail(0, 5000)) + 10);
}

// A flood of large exchanges with the default budget: the bound holds after
// every record, and records pushed out of the ring give back their bytes.
TEST(InspectorStoreDetail, FloodOfLargeRequestsStaysWithinTheBudget) {
  InspectorStore store;
  // This is the memory held, at most kBodyKeep for each body, and not the 1 MiB that each body
  // claims as its size.
  const std::size_t big = memory_of(detail(1 << 20, 30 * 1024));
  ASSERT_GT(big * InspectorStore::kCapacity, InspectorStore::kDetailBudget) << "the flood must exceed the budget";
  std::size_t peak = 0;
  for (int i = 0; i < 1000; ++i) {
    const auto id = add_with_status(store);
    store.attach_detail(id, detail(1 << 20, 30 * 1024));
    peak = std::max(peak, store.detail_bytes());
  }
  EXPECT_LE(peak, InspectorStore::kDetailBudget);
  const auto list = store.list_marked();
  ASSERT_EQ(list.size(), InspectorStore::kCapacity);
  // The list runs from newest to oldest. The front must have kept its bodies and the back must
  // have lost them, yet the back still has its heads.
  const auto newest = store.find(list.front().record.id);
  EXPECT_EQ(newest->detail->request->body.kept.size(), kBodyKeep);
  EXPECT_TRUE(store.find(list.back().record.id)->detail->request->body.dropped);

  // Summed again from the records that remain. If a record left the ring without its bytes being
  // taken off, detail_bytes() would exceed this sum.
  std::size_t counted = 0;
  for (const auto& r : list) {
    if (auto d = store.find(r.record.id)->detail) counted += memory_of(*d);
  }
  EXPECT_EQ(counted, store.detail_bytes()) << "pushed-out records are not counted";
}

TEST(InspectorStoreDetail, ReplaysAreMarkedAndNotCountedByStatus) {
  InspectorStore store;
  const auto original = add_with_status(store, 201);
  add_with_status(store, 404);
  add_with_status(store, 0);
  add_with_status(store, 503);
  add_with_status(store, 700);
  // The id and timestamp are left blank on purpose: the checks below expect the store to fill in
  // both for a replay.
  InspectorRecord fields{0, "t1", {}, "GET", "/again", "app.test", 200, 3, 50, 60, "127.0.0.1"};
  const auto replay = store.record_replay(original, fields, detail(5));

  const auto found = store.find(replay);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->replay_of, original);
  EXPECT_EQ(found->record.path, "/again");
  EXPECT_EQ(found->record.id, replay);
  EXPECT_FALSE(found->record.timestamp.empty());
  EXPECT_EQ(*found->detail, detail(5));
  EXPECT_EQ(store.list_marked().front().replay_of, original);
  EXPECT_EQ(store.list().front().path, "/again");

  // The slots are 1xx to 5xx, then everything else. 201, 404 and 503 add one each to slots 1, 3
  // and 4, while 0 and 700 both land in the last. The replay's 200 is left out, or slot 1 would
  // read 2.
  const std::array<std::uint64_t, kStatusClasses> expected{0, 1, 0, 1, 1, 2};
  EXPECT_EQ(store.status_counts(), expected);
}

}  // namespace
}  // namespace orvantis::inspector
