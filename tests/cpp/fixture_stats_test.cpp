/*
 * Tests the bridge functions that call a Python session's get_fixture_timings and get_cache_stats
 * methods. Their results are converted into BridgeFixtureTiming and BridgeCacheEntry values, or
 * into errors that carry the Python exception type name. The tests also cover
 * report_fixture_statistics, which hands the reporter only what was read successfully. Sessions
 * come from Python source run by make_session. Each case in the last two tests also checks that no
 * Python exception is left set after the calls.
 */
#include <gtest/gtest.h>

#include <string>

#include "bridge/fixture_stats.h"
#include "captured_output.h"
#include "reporter/composite.h"

namespace velmora::bridge {
namespace {

// Runs `source` in a fresh namespace and returns `session`, an object it defines.
bridge::py::Ref make_session(const std::string& source) {
    // A fresh dictionary serves as both globals and locals. __builtins__ is set explicitly so
    // names such as object and RuntimeError resolve in the source.
    bridge::py::Ref globals = bridge::py::Ref::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    // Every source gets the NS alias, which the session snippets use to build attribute objects.
    std::string code = "from types import SimpleNamespace as NS\n" + source;
    bridge::py::Ref result =
        bridge::py::Ref::steal(PyRun_String(code.c_str(), Py_file_input, globals.get(), globals.get()));
    // PyErr_Print reports and clears the pending exception. The empty Ref returned then makes the
    // calling test fail.
    if (!result) {
        PyErr_Print();
        ADD_FAILURE() << "python source failed";
        return {};
    }
    // PyDict_GetItemString returns a borrowed reference, or null when the source defines no
    // session, hence borrow rather than steal.
    return bridge::py::Ref::borrow(PyDict_GetItemString(globals.get(), "session"));
}

// The "tmp" entry gives total_setup_ms as the int 3. ReadsTimingsAndCacheStats expects 3.0 for it,
// so integer milliseconds are accepted and widened.
const char* kGoodSession = R"(
class Session:
    def get_fixture_timings(self):
        return [NS(name="db", total_setup_ms=12.5, setup_count=2, total_teardown_ms=1.0, teardown_count=2),
                NS(name="tmp", total_setup_ms=3, setup_count=1, total_teardown_ms=0.0, teardown_count=0)]
    def get_cache_stats(self):
        return NS(total_hits=3, total_misses=1, breakdown=(NS(name="db", hits=3, misses=1),))
session = Session()
)";

TEST(FixtureStats, ReadsTimingsAndCacheStats) {
    bridge::py::Ref session = make_session(kGoodSession);
    auto timings = get_fixture_timings(session.get());
    ASSERT_TRUE(timings) << timings.error().display();
    EXPECT_EQ(*timings, (std::vector<BridgeFixtureTiming>{{"db", 12.5, 2, 1.0, 2}, {"tmp", 3.0, 1, 0.0, 0}}));
    auto cache = get_cache_stats(session.get());
    ASSERT_TRUE(cache) << cache.error().display();
    EXPECT_EQ(cache->total_hits, 3u);
    EXPECT_EQ(cache->total_misses, 1u);
    EXPECT_EQ(cache->breakdown, (std::vector<BridgeCacheEntry>{{"db", 3, 1}}));
}

TEST(FixtureStats, BadResultsAreErrors) {
    struct Case {
        const char* timings_body;
        const char* cache_body;
        const char* timings_error;  // the error type expected, or "" for success
        const char* cache_error;
    };
    // Each case shows a conversion rule. A non-list timings result is a TypeError. A negative
    // count is an OverflowError, as counts are unsigned. A missing attribute is an AttributeError.
    // A float count, a non-string name, a string of milliseconds, or a string breakdown (even
    // though strings are iterable) are each a TypeError. An empty list reads successfully.
    const Case cases[] = {
        {"return 'db'", "return NS(total_hits=0, total_misses=-1, breakdown=[])", "TypeError", "OverflowError"},
        {"raise RuntimeError('boom')", "raise RuntimeError('boom')", "RuntimeError", "RuntimeError"},
        {"return [NS(name='x')]", "return NS(total_hits=1, total_misses=0)", "AttributeError", "AttributeError"},
        {"return [NS(name=1, total_setup_ms=1.0, setup_count=1, total_teardown_ms=0.0, teardown_count=0)]",
         "return NS(total_hits=1.0, total_misses=0, breakdown=[])", "TypeError", "TypeError"},
        {"return [NS(name='x', total_setup_ms='1', setup_count=1, total_teardown_ms=0.0, teardown_count=0)]",
         "return NS(total_hits=1, total_misses=0, breakdown='db')", "TypeError", "TypeError"},
        {"return []", "return NS(total_hits=0, total_misses=0, breakdown=[NS(name='a', hits=-2, misses=0)])", "",
         "OverflowError"},
    };
    for (const Case& c : cases) {
        std::string source = std::string("class Session:\n    def get_fixture_timings(self):\n        ") +
            c.timings_body + "\n    def get_cache_stats(self):\n        " + c.cache_body + "\nsession = Session()\n";
        bridge::py::Ref session = make_session(source);
        auto timings = get_fixture_timings(session.get());
        auto cache = get_cache_stats(session.get());
        // An empty string stands for success, so each side is compared against the expected
        // exception type name.
        EXPECT_EQ(timings ? "" : timings.error().type, c.timings_error) << c.timings_body;
        EXPECT_EQ(cache ? "" : cache.error().type, c.cache_error) << c.cache_body;
        EXPECT_FALSE(PyErr_Occurred());
    }
}

// Each case shows when data reaches the reporter. Empty timings and zero cache totals leave the
// session unchanged. A failing timings call does not stop the cache stats being read. An object
// without either method reports nothing and leaves no exception set.
TEST(FixtureStats, FeedsTheReporterOnlyWhatWasRead) {
    struct Case {
        const char* source;
        bool has_timings;
        bool has_cache;
    };
    const Case cases[] = {
        {kGoodSession, true, true},
        {"class Session:\n"
         "    def get_fixture_timings(self): return []\n"
         "    def get_cache_stats(self): return NS(total_hits=0, total_misses=0, breakdown=[])\n"
         "session = Session()\n",
         false, false},
        {"class Session:\n"
         "    def get_fixture_timings(self): raise ValueError\n"
         "    def get_cache_stats(self): return NS(total_hits=0, total_misses=2, breakdown=[])\n"
         "session = Session()\n",
         false, true},
        {"session = object()\n", false, false},
    };
    for (const Case& c : cases) {
        CapturedOutput out;
        // A reporter with default options writes into captured output, so the test prints nothing
        // and only the session state is inspected.
        auto reporter = reporter::make_reporter(reporter::ReporterOpts{}, false, {}, out.file());
        bridge::py::Ref session = make_session(c.source);
        report_fixture_statistics(session.get(), *reporter);
        EXPECT_EQ(!reporter->session().fixture_timings.empty(), c.has_timings) << c.source;
        // Cache data counts as present when hits plus misses is non-zero; the ValueError case has
        // 0 + 2 = 2.
        EXPECT_EQ(reporter->session().cache_hits + reporter->session().cache_misses != 0, c.has_cache) << c.source;
        EXPECT_FALSE(PyErr_Occurred());
    }
}

}  // namespace
}  // namespace velmora::bridge
