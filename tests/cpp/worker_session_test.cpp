// Worker sessions against real processes: a small Python program speaks the worker protocol and
// misbehaves on demand, driven by the markers of the tests it is sent.
#include <gtest/gtest.h>

#include <map>

#include "parallel/worker_session.h"

namespace velmora::parallel {
namespace {

// Reads one JSON task per stdin line and writes one result per item, failing those marked "fail".
// "crash" exits with status 3 before writing that item's result. "hang" sleeps 100 s. "stray" and
// "blank" print a non-result line before the result. "garble_only" prints a garbled line instead
// of the result. "garble" prints a garbled line and sends the real result after all others. A
// task_done line follows unless the last item is marked no_done.
constexpr const char* kFakeWorker = R"(
import json, os, sys, time
for line in sys.stdin:
    task = json.loads(line)
    late = []
    for item in task["items"]:
        m = item["markers"]
        res = {"node_id": item["node_id"], "outcome": "failed" if "fail" in m else "passed",
               "duration_ms": 1.0, "protocol_version": 1}
        if "crash" in m: os._exit(3)
        if "hang" in m: time.sleep(100)
        if "stray" in m: print("stray output", flush=True)
        if "blank" in m: print("   ", flush=True)
        if "garble_only" in m:
            print("{garbled", flush=True)
            continue
        if "garble" in m:
            print("{garbled", flush=True)
            late.append(res)
            continue
        print(json.dumps(res), flush=True)
    for res in late:
        print(json.dumps(res), flush=True)
    if not task["items"][-1]["markers"].count("no_done"):
        print(json.dumps({"task_done": task["module_path"]}), flush=True)
)";

// Builds a shared item with no parameter, carrying the markers the fake worker acts on.
SharedItem item(const std::string& module, const std::string& name, std::vector<std::string> markers = {}) {
    TestItem t = TestItem::make(module, name, std::nullopt);
    t.markers = std::move(markers);
    return std::make_shared<const TestItem>(std::move(t));
}

// results holds the results in arrival order. groups_left counts groups still in the scheduler
// once the worker thread has ended.
struct WorkerRun {
    std::vector<WorkerResult> results;
    std::size_t groups_left = 0;

    // Maps each node id to its error message if the result is an error, or to its kind name
    // otherwise. A repeated id keeps the later result.
    std::map<std::string, std::string> messages() const {
        std::map<std::string, std::string> out;
        for (const auto& r : results) {
            const auto* error = std::get_if<outcome::Error>(&r.outcome);
            out[r.node_id] = error ? error->message : std::string(outcome_kind_name(kind_of(r.outcome)));
        }
        return out;
    }
};

// Runs the fake worker script under VELMORA_PYTHON. The worker thread pulls groups from the shared
// scheduler and sends each result over the channel. Results are read until recv yields nothing,
// then the thread is joined and the leftover groups are drained and counted.
WorkerRun run_fake_worker(std::vector<ModuleGroup> groups, std::chrono::seconds watchdog = std::chrono::seconds(30)) {
    auto session = start_worker_session({VELMORA_PYTHON, "-c", kFakeWorker});
    EXPECT_TRUE(session.has_value());
    auto [sender, receiver] = make_channel<WorkerResult>();
    auto scheduler = std::make_shared<Scheduler>(std::move(groups));
    // The second field is the watchdog. The 2 is what each result reports as worker_index, as the
    // first test checks.
    WorkerParams params{std::nullopt,
                        watchdog,
                        std::move(sender),
                        scheduler,
                        std::make_shared<InFlight>(),
                        std::make_shared<const std::string>(conftest_paths_json({})),
                        std::make_shared<std::atomic<bool>>(false),
                        2,
                        std::nullopt,
                        false,
                        false};
    std::thread worker = spawn_worker_with_process(std::move(params), std::move(*session));
    WorkerRun run;
    while (auto result = receiver.recv()) run.results.push_back(std::move(*result));
    worker.join();
    while (scheduler->pop()) ++run.groups_left;
    return run;
}

TEST(WorkerSession, AHealthyWorkerAnswersEveryTestOfEveryGroup) {
    // t2 also prints a whitespace-only line, which must not disturb its result.
    WorkerRun run = run_fake_worker({ModuleGroup{"a.py", {item("a.py", "t1"), item("a.py", "t2", {"fail", "blank"})}},
                                     ModuleGroup{"b.py", {item("b.py", "t3")}}});
    EXPECT_EQ(
        run.messages(),
        (std::map<std::string, std::string>{{"a.py::t1", "passed"}, {"a.py::t2", "failed"}, {"b.py::t3", "passed"}}));
    for (const auto& r : run.results) EXPECT_EQ(r.worker_index, 2u);
    // Both groups were taken, so none is left.
    EXPECT_EQ(run.groups_left, 0u);
}

TEST(WorkerSession, ACrashLosesNoTestAndTheWorkerTakesNoFurtherGroup) {
    ModuleGroup group{"a.py", {}};
    for (int i = 1; i <= 5; ++i)
        group.items.push_back(item("a.py", "t" + std::to_string(i),
                                   i == 3 ? std::vector<std::string>{"crash"} : std::vector<std::string>{}));
    WorkerRun run = run_fake_worker({group, ModuleGroup{"b.py", {item("b.py", "later")}}});
    // t1 through t5 get results, but b.py's "later" does not, since the crashed worker took no
    // further group.
    ASSERT_EQ(run.results.size(), 5u);
    EXPECT_EQ(run.messages()["a.py::t2"], "passed");
    for (const char* id : {"a.py::t3", "a.py::t4", "a.py::t5"}) {
        EXPECT_EQ(run.messages()[id], "Worker subprocess exited unexpectedly") << id;
    }
    EXPECT_EQ(run.results[2].node_id, "a.py::t3");  // lost tests in group order
    // The tests lost to the crash carry 0 ms.
    EXPECT_EQ(run.results[2].duration_ms, 0.0);
    // b.py stays in the scheduler.
    EXPECT_EQ(run.groups_left, 1u);
}

TEST(WorkerSession, AHangIsKilledAfterTheWatchdog) {
    ModuleGroup group{"a.py",
                      {item("a.py", "t1"), item("a.py", "t2"), item("a.py", "t3", {"hang"}), item("a.py", "t4")}};
    // A 1 s watchdog keeps the test short.
    WorkerRun run = run_fake_worker({group}, std::chrono::seconds(1));
    ASSERT_EQ(run.results.size(), 4u);
    EXPECT_EQ(run.messages()["a.py::t3"], "Worker subprocess unresponsive after 1s");
    EXPECT_EQ(run.messages()["a.py::t4"], "Worker subprocess unresponsive after 1s");
    // results[3] is t4, lost after the hang; it carries the 1 s watchdog as 1000 ms.
    EXPECT_EQ(run.results[3].duration_ms, 1000.0);
}

TEST(WorkerSession, AStrayLineCostsNoResult) {
    WorkerRun run =
        run_fake_worker({ModuleGroup{"a.py", {item("a.py", "t1", {"stray"}), item("a.py", "t2", {"stray"})}},
                         ModuleGroup{"b.py", {item("b.py", "t3", {"stray"})}}});
    // Each stray line is skipped, and the three real results still arrive.
    EXPECT_EQ(run.results.size(), 3u);
    EXPECT_EQ(
        run.messages(),
        (std::map<std::string, std::string>{{"a.py::t1", "passed"}, {"a.py::t2", "passed"}, {"b.py::t3", "passed"}}));
}

// Results come in group order: the garbled line of a test is known for what it is as soon as the
// next test's result arrives, or the worker says the task is done; never after the watchdog.
TEST(WorkerSession, AGarbledResultIsThatTestsErrorAtOnce) {
    // The error text is this prefix followed by the garbled line as received.
    const std::string garbled = "malformed result from worker: {garbled";
    // If any garbled line were left to the 60 s watchdog, that test would read "unresponsive after
    // 60s" instead. The garbled messages therefore show each one was settled without the watchdog.
    WorkerRun run =
        run_fake_worker({ModuleGroup{"a.py", {item("a.py", "t1", {"garble_only"}), item("a.py", "t2")}},
                         ModuleGroup{"b.py", {item("b.py", "t3", {"stray"}), item("b.py", "t4", {"garble_only"})}},
                         ModuleGroup{"c.py", {item("c.py", "t5", {"garble"}), item("c.py", "t6")}}},
                        std::chrono::seconds(60));
    EXPECT_EQ(run.messages(),
              (std::map<std::string, std::string>{{"a.py::t1", garbled},
                                                  {"a.py::t2", "passed"},
                                                  {"b.py::t3", "passed"},
                                                  {"b.py::t4", garbled},
                                                  {"c.py::t5", garbled},
                                                  {"c.py::t6", "passed"}}));
    // The task is complete once t6 answers: c.py's late real result for t5 is never waited for.
    EXPECT_EQ(run.results.size(), 6u);
    // The worker finished every group, so the scheduler is empty.
    EXPECT_EQ(run.groups_left, 0u);
}

TEST(WorkerSession, AWorkerWithoutTaskMarkersLeavesAGarbledLastResultToTheWatchdog) {
    // t2 is the last item, and no_done suppresses task_done. Nothing follows its garbled line, so
    // only the 1 s watchdog settles it.
    WorkerRun run =
        run_fake_worker({ModuleGroup{"a.py", {item("a.py", "t1"), item("a.py", "t2", {"garble_only", "no_done"})}}},
                        std::chrono::seconds(1));
    EXPECT_EQ(run.messages(),
              (std::map<std::string, std::string>{{"a.py::t1", "passed"},
                                                  {"a.py::t2", "Worker subprocess unresponsive after 1s"}}));
}

TEST(WorkerSession, AMissingInterpreterGivesNoSession) {
    // Starting a nonexistent interpreter gives no session at all.
    EXPECT_FALSE(start_worker_session({"/nonexistent/python3", "-c", "pass"}).has_value());
}

TEST(Watchdog, FollowsTheConfiguredTimeout) {
    // A 10 s test timeout gives a 40 s watchdog; with no timeout the watchdog is 600 s.
    EXPECT_EQ(watchdog_for(10), std::chrono::seconds(40));
    EXPECT_EQ(watchdog_for(std::nullopt), std::chrono::seconds(600));
    // A huge timeout gives a long watchdog whose deadline still lies ahead (no clock overflow).
    auto longest = watchdog_for(std::numeric_limits<std::uint64_t>::max());
    // The largest timeout is capped at 10,000,000,000 s.
    EXPECT_EQ(longest, std::chrono::seconds(10'000'000'000));
    auto now = std::chrono::steady_clock::now();
    // 300 years is about 9.5 billion seconds, under the cap. Adding the cap to now must therefore
    // still land later than that, which shows the addition did not overflow.
    EXPECT_GT(now + longest, now + std::chrono::hours(24 * 365 * 300));
}

}  // namespace
}  // namespace velmora::parallel
