// The benchmarks' memory figures: this process's resident set, and its highest value while some work runs.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tarnwick::bench {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when the field is not there.
inline long status_kib(std::string const& field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Samples the resident set every 5 ms from its making until `stop`. `before` is the value at its making.
class ResidentPeak {
public:
    ResidentPeak()
        : m_before(status_kib("VmRSS"))
        , m_peak(m_before)
        , m_sampler([this] {
            while (!m_done.load()) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        })
    {
    }
    ResidentPeak(ResidentPeak const&) = delete;
    ResidentPeak& operator=(ResidentPeak const&) = delete;
    ~ResidentPeak() { stop(); }

    // Ends the sampling (with one last sample) and answers the highest resident set seen, in KiB.
    long stop()
    {
        if (!m_done.exchange(true)) {
            m_sampler.join();
            sample();
        }
        return m_peak.load();
    }

    long before() const { return m_before; }

private:
    void sample()
    {
        auto now = status_kib("VmRSS");
        auto seen = m_peak.load();
        while (now > seen && !m_peak.compare_exchange_weak(seen, now)) { }
    }

    long m_before;
    std::atomic<long> m_peak;
    std::atomic<bool> m_done { false };
    std::thread m_sampler;
};

} // namespace tarnwick::bench
