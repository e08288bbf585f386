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
        log::Level level;
        const char* target;
        bool enabled;
    };
    const Case cases[] = {
        {"warn", log::Level::Warn, "_velmora::config", true},
        {"warn", log::Level::Info, "_velmora::config", false},
        {"INFO", log::Level::Info, "_velmora::config", true},
        {"error,_velmora::parallel=debug", log::Level::Debug, "_velmora::parallel::drain", true},
        {"error,_velmora::parallel=debug", log::Level::Debug, "_velmora::parallelism", false},
        {"error,_velmora::parallel=debug", log::Level::Warn, "_velmora::config", false},
        {"debug,_velmora=off", log::Level::Error, "_velmora::config", false},
        {"off", log::Level::Error, "x", false},
    };
    for (const auto& c : cases) {
        auto filter = log::Filter::parse(c.spec);
        ASSERT_TRUE(filter) << c.spec;
        EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << c.spec << " " << c.target;
    }
}

TEST(LogFilter, RefusesWhatDoesNotParse) {
    for (const char* spec : {"", "loud", "a=", "=info", "info,x=verbose", " , "}) {
        EXPECT_FALSE(log::Filter::parse(spec)) << spec;
    }
}

TEST(LogFormat, HasLevelTargetMessageAndFields) {
    EXPECT_EQ(
        log::format_event(log::Level::Warn, "_velmora::config", "parse failed", {{"path", "/p"}, {"error", "bad"}}),
        " WARN _velmora::config: parse failed path=/p error=bad");
}

TEST(PbWriter, PrintsAboveTheRegisteredBarTrimmedAndSanitized) {
    LogCapture capture;
    PbWriter::write_event("hello  \n");
    PbWriter::write_event(" \t\n");
    PbWriter::write_event("bad \xff byte");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"hello", "bad \xEF\xBF\xBD byte"}));
}

TEST(PbWriter, WritesToStandardErrorWithoutABar) {
    testing::internal::CaptureStderr();
    PbWriter::write_event("one line\n\n");
    PbWriter::write_event("   ");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "one line\n");
}

TEST(Log, EventsFromManyThreadsArriveWhole) {
    log::install();
    LogCapture capture;
    log::set_filter(*log::Filter::parse("info"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) log::info("_velmora::test", "event", {{"thread", std::to_string(t)}});
        });
    }
    for (auto& thread : threads) thread.join();
    log::set_filter(log::Filter::default_filter());
    std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 200u);
    for (const auto& line : lines) {
        EXPECT_NE(line.find(" INFO _velmora::test: event thread="), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
}

}  // namespace
}  // namespace velmora
