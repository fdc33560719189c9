// The core's window to its caller: log lines, progress as data, and "should I stop?" checks.
// The core never talks to Python; a binding implements this interface.
#pragma once
#include <cstdint>
#include <string_view>

namespace tesko {

enum class LogLevel { debug, info, warning };

// What a long run is doing, for a progress display; the log lines say the same for people.
enum class Phase { reading, writing_chunk, merging, writing_index };

constexpr const char* phase_name(Phase p) {
    switch (p) {
        case Phase::reading: return "reading";
        case Phase::writing_chunk: return "writing chunk";
        case Phase::merging: return "merging";
        case Phase::writing_index: return "writing index";
    }
    return "";
}

class Host {
public:
    virtual ~Host() = default;
    virtual void log(LogLevel level, std::string_view message) = 0;
    // Called at progress points; throws (any exception) when the run must stop.
    virtual void check_interrupt() = 0;
    // How far a phase is: `done` of `total` units (reads, chunks, pairs or prefixes; total 0 when
    // it is not known). Called at progress points, as often as check_interrupt; may throw likewise.
    virtual void progress(Phase, uint64_t /*done*/, uint64_t /*total*/) {}

    void debug(std::string_view m) { log(LogLevel::debug, m); }
    void info(std::string_view m) { log(LogLevel::info, m); }
    void warning(std::string_view m) { log(LogLevel::warning, m); }
};

// For native callers and unit tests that want neither logging nor interrupts.
class NullHost final : public Host {
public:
    void log(LogLevel, std::string_view) override {}
    void check_interrupt() override {}
};

}  // namespace tesko
