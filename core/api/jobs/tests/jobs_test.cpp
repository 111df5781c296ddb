/*
 * Drives `JobStore` through its public methods and reads the outcome back with `get`, because the
 * `Job` returned by a start is a snapshot. The tests cover the JSON form, the order in which
 * outcomes may replace each other, the finality of a cancel, and the limit of one running job per
 * kind, the last also under contention.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "qor/api/jobs/jobs.hpp"

namespace qor_api::jobs {
namespace {

using nlohmann::json;

TEST(Jobs, NewJobJsonHasIdKindStateDoneAndTotalInByteOrder) {
  JobStore store;
  auto job = store.start("delete_here", 7);
  EXPECT_TRUE(std::regex_match(job.id, std::regex("job_[0-9a-f]{12}"))) << job.id;
  EXPECT_EQ(job.to_json().dump(), R"({"done":0,"id":")" + job.id +
                                      R"(","kind":"delete_here","state":"running","total":7})");
  EXPECT_EQ(store.get(job.id)->to_json(), job.to_json());
  // Same kind and total, yet a separate job: `start` does not look for one already running.
  EXPECT_NE(store.start("delete_here", 7).id, job.id);
}

TEST(Jobs, OutcomesFollowTheirRules) {
  JobStore store;
  auto id = store.start("missing_restore", 10).id;
  store.progress(id, 3, 10);
  EXPECT_EQ(store.get(id)->done, 3u);
  store.finish(id, json{{"restored", 3}});
  auto j = store.get(id)->to_json();
  EXPECT_EQ(j["state"], "done");
  // Progress had reached only 3 of 10; finishing raised it to the total.
  EXPECT_EQ(j["done"], 10);
  EXPECT_EQ(j["result"], (json{{"restored", 3}}));

  store.progress(id, 1, 20);  // after the outcome: ignored
  EXPECT_EQ(store.get(id)->done, 10u);
  EXPECT_EQ(store.get(id)->total, 10u);

  // A failure after a finish: the last outcome wins, the result stays.
  json err = {{"code", "internal"}, {"message", "disk gone"}};
  store.fail(id, err);
  j = store.get(id)->to_json();
  EXPECT_EQ(j["state"], "failed");
  EXPECT_EQ(j["error"], err);
  EXPECT_EQ(j["result"], (json{{"restored", 3}}));
  // Position 1 is directly after the opening brace. The state is "failed" here, so the text can
  // only match the key.
  EXPECT_EQ(j.dump().find("\"done\""), 1u);  // keys in byte order: done first

  // A finish with done already above total keeps done.
  auto over = store.start("mirror_copy", 0).id;
  store.progress(over, 5, 2);
  store.finish(over, nullptr);
  // The larger of 5 and 2 is kept.
  EXPECT_EQ(store.get(over)->done, 5u);
}

TEST(Jobs, CancelIsFinalAndRefusedForFirewallFinishedAndUnknown) {
  JobStore store;
  auto del = store.start("delete_here", 4).id;
  EXPECT_TRUE(store.cancel(del));
  // The first cancel already moved the job out of `running`, so the second has nothing to cancel
  // and returns false.
  EXPECT_FALSE(store.cancel(del));
  store.progress(del, 4, 4);
  store.finish(del, json{{"deleted", 4}});
  store.fail(del, json{{"code", "x"}});
  auto j = store.get(del)->to_json();
  EXPECT_EQ(j["state"], "cancelled");
  // The progress report came after the cancel, so the count still has its starting value.
  EXPECT_EQ(j["done"], 0);
  EXPECT_FALSE(j.contains("result"));
  EXPECT_FALSE(j.contains("error"));

  auto fw = store.start_unless_running("fix_firewall", 1);
  ASSERT_TRUE(fw);
  // Refused because of its kind, though the job is running; the state must be left untouched as
  // well.
  EXPECT_FALSE(store.cancel(fw->id));
  EXPECT_EQ(store.get(fw->id)->state, JobState::running);

  auto finished = store.start("rule_save", 1).id;
  store.finish(finished, nullptr);
  EXPECT_FALSE(store.cancel(finished));
  EXPECT_FALSE(store.cancel("job_000000000000"));
  EXPECT_FALSE(store.get("job_000000000000"));
  store.finish("job_000000000000", nullptr);  // dropped, no job made
  EXPECT_FALSE(store.get("job_000000000000"));
}

TEST(Jobs, StartUnlessRunningAndAnyRunning) {
  JobStore store;
  auto first = store.start_unless_running("fix_firewall", 1);
  ASSERT_TRUE(first);
  EXPECT_FALSE(store.start_unless_running("fix_firewall", 1));
  EXPECT_TRUE(store.start_unless_running("restore", 1));  // another kind
  EXPECT_TRUE(store.any_running({"restore", "mirror_restore"}));
  EXPECT_FALSE(store.any_running({"mirror_copy"}));
  // An empty list matches no kind, even with two jobs running.
  EXPECT_FALSE(store.any_running({}));
  // Failing the first job ends its hold on the kind, so the next start goes through with a new id
  // while the old record remains.
  store.fail(first->id, json{{"code", "internal"}, {"message", "helper failed"}});
  auto second = store.start_unless_running("fix_firewall", 1);
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, first->id);
  EXPECT_EQ(store.get(first->id)->state, JobState::failed);  // never removed
}

TEST(Jobs, StartUnlessRunningLetsOneOfManyRacersThrough) {
  JobStore store;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 100; ++k) {
        // No job is ever finished here, so of the 800 attempts exactly one may succeed. A check
        // and insert under separate locks could let several threads through.
        if (store.start_unless_running("fix_firewall", 1)) started.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
}

}  // namespace
}  // namespace qor_api::jobs
