// The core's window to its caller: log lines and "should I stop?" checks.
// The core never talks to Python; a binding implements this interface.
#pragma once
#include <string_view>

namespace tesko {

enum class LogLevel { debug, info, warning };

class Host {
public:
    virtual ~Host() = default;
    virtual void log(LogLevel level, std::string_view message) = 0;
    // Called at progress points; throws (any exception) when the run must stop.
    virtual void check_interrupt() = 0;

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
