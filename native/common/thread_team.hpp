// A team of threads for one step of a build: every member runs the same function on its own share.
#pragma once
#include <exception>
#include <thread>
#include <vector>

namespace tesko {

// Runs fn(0), ..., fn(n - 1) at once, fn(0) on the calling thread, and returns when all are done.
// The first exception (by member number) is rethrown after every member has finished. Members must
// not call the Host: only the calling thread talks to it, between steps.
template <class Fn>
void run_on_threads(int n, Fn&& fn) {
    if (n <= 1) {
        fn(0);
        return;
    }
    std::vector<std::exception_ptr> errors(static_cast<size_t>(n));
    std::vector<std::thread> members;
    members.reserve(static_cast<size_t>(n - 1));
    auto run = [&](int t) {
        try {
            fn(t);
        } catch (...) {
            errors[static_cast<size_t>(t)] = std::current_exception();
        }
    };
    try {
        for (int t = 1; t < n; ++t) members.emplace_back(run, t);
    } catch (...) {
        for (std::thread& m : members) m.join();
        throw;
    }
    run(0);
    for (std::thread& m : members) m.join();
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace tesko
