// Collects the lines printed above the progress bar while it is alive: log events, at the default
// filter ("warn") unless the test sets another after making the capture, and anything else
// written through PbWriter.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.h"
#include "support/pb_writer.h"

namespace velmora {

class LogCapture {
public:
    LogCapture() {
        support::log::set_filter(support::log::Filter::default_filter());
        support::PbWriter::register_bar(sink_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() { support::PbWriter::deregister(); }

    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->mutex);
        return sink_->lines;
    }
    void clear() {
        std::lock_guard lock(sink_->mutex);
        sink_->lines.clear();
    }

private:
    struct Sink : support::ProgressLine {
        void println(std::string_view line) override {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        }
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace velmora
