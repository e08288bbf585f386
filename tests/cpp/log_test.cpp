/*
 * Tests parsing and matching of log filter specs, formatting of log events, and how PbWriter sends
 * lines either to a registered progress bar or to standard error. Also checks that events logged
 * from several threads reach a LogCapture as whole lines.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "support/log.h"

namespace velmora {
namespace {

TEST(LogFilter, ParsesLevelsAndTargetDirectives) {
    struct Case {
        const char* spec;
        support::log::Level level;
        const char* target;
        bool enabled;
    };
    // A target directive applies to its own path and anything below it after "::". So
    // "_velmora::parallel" covers "_velmora::parallel::drain" but not "_velmora::parallelism",
    // which falls back to the "error" default. Level names are case-insensitive, and a more
    // specific "off" wins over a looser level.
    const Case cases[] = {
        {"warn", support::log::Level::Warn, "_velmora::config", true},
        {"warn", support::log::Level::Info, "_velmora::config", false},
        {"INFO", support::log::Level::Info, "_velmora::config", true},
        {"error,_velmora::parallel=debug", support::log::Level::Debug, "_velmora::parallel::drain", true},
        {"error,_velmora::parallel=debug", support::log::Level::Debug, "_velmora::parallelism", false},
        {"error,_velmora::parallel=debug", support::log::Level::Warn, "_velmora::config", false},
        {"debug,_velmora=off", support::log::Level::Error, "_velmora::config", false},
        {"off", support::log::Level::Error, "x", false},
    };
    for (const auto& c : cases) {
        auto filter = support::log::Filter::parse(c.spec);
        ASSERT_TRUE(filter) << c.spec;
        EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << c.spec << " " << c.target;
    }
}

TEST(LogFilter, RefusesWhatDoesNotParse) {
    // Rejected specs: empty, an unknown level, a directive missing its level or its target, and
    // separators only.
    for (const char* spec : {"", "loud", "a=", "=info", "info,x=verbose", " , "}) {
        EXPECT_FALSE(support::log::Filter::parse(spec)) << spec;
    }
}

TEST(LogFormat, HasLevelTargetMessageAndFields) {
    EXPECT_EQ(support::log::format_event(support::log::Level::Warn, "_velmora::config", "parse failed",
                                         {{"path", "/p"}, {"error", "bad"}}),
              " WARN _velmora::config: parse failed path=/p error=bad");
}

TEST(PbWriter, PrintsAboveTheRegisteredBarTrimmedAndSanitized) {
    LogCapture capture;
    // Trailing white space and newlines are trimmed, a blank event is dropped, and the invalid
    // byte 0xFF becomes the UTF-8 replacement character.
    support::PbWriter::write_event("hello  \n");
    support::PbWriter::write_event(" \t\n");
    support::PbWriter::write_event("bad \xff byte");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"hello", "bad \xEF\xBF\xBD byte"}));
}

TEST(PbWriter, WritesToStandardErrorWithoutABar) {
    // With no bar registered, events go to standard error. Each event ends with exactly one
    // newline, and white-space-only events print nothing.
    testing::internal::CaptureStderr();
    support::PbWriter::write_event("one line\n\n");
    support::PbWriter::write_event("   ");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "one line\n");
}

TEST(Log, EventsFromManyThreadsArriveWhole) {
    support::log::install();
    LogCapture capture;
    // Set after the capture is made, because the LogCapture constructor resets the filter to the
    // default.
    support::log::set_filter(*support::log::Filter::parse("info"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) support::log::info("_velmora::test", "event", {{"thread", std::to_string(t)}});
        });
    }
    for (auto& thread : threads) thread.join();
    // Restores the default filter so later tests do not inherit "info".
    support::log::set_filter(support::log::Filter::default_filter());
    std::vector<std::string> lines = capture.lines();
    // 4 threads times 50 events each gives 200 lines, so no event was lost or split.
    ASSERT_EQ(lines.size(), 200u);
    for (const auto& line : lines) {
        EXPECT_NE(line.find(" INFO _velmora::test: event thread="), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
}

}  // namespace
}  // namespace velmora
