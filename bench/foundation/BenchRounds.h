// Benchmark helper: several contestants timed in rounds, each once per round, the order rotated from round
// to round so that no contestant always runs first or after the same neighbour; then a table of medians
// and spreads, and the goals as ratios of a yardstick's time to ours, measured round by round.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench_support {

struct Contestant {
    std::string name;
    std::function<double()> run;  // seconds taken, below zero when it failed
};

struct Spread {
    double median = 0;
    double low = 0;
    double high = 0;
};

inline Spread Summarise(std::vector<double> values) {
    Spread out;
    if (values.empty()) return out;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    out.median = values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
    out.low = values.front();
    out.high = values.back();
    return out;
}

// Seconds per contestant, one entry per round.
struct RoundTimes {
    std::vector<std::string> names;
    std::vector<std::vector<double>> seconds;
    bool failed = false;
    std::string failure;

    size_t Index(const std::string& name) const {
        return static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
    }
    Spread Of(const std::string& name) const {
        const size_t i = Index(name);
        return i < seconds.size() ? Summarise(seconds[i]) : Spread{};
    }
    // Per round: the yardstick's seconds over ours (above 1: ours is faster).
    Spread Ratio(const std::string& ours, const std::string& yardstick) const {
        const size_t a = Index(ours), b = Index(yardstick);
        std::vector<double> ratios;
        if (a < seconds.size() && b < seconds.size()) {
            for (size_t r = 0; r < seconds[a].size() && r < seconds[b].size(); ++r)
                if (seconds[a][r] > 0) ratios.push_back(seconds[b][r] / seconds[a][r]);
        }
        return Summarise(ratios);
    }
};

// Runs `rounds` rounds; `between` runs untimed after every contestant (clean-up, write-back).
inline RoundTimes RunRounds(int rounds, const std::vector<Contestant>& contestants,
                            const std::function<void()>& between = {}) {
    RoundTimes times;
    for (const Contestant& c : contestants) times.names.push_back(c.name);
    times.seconds.resize(contestants.size());
    const size_t n = contestants.size();
    for (int round = 0; round < rounds && !times.failed; ++round) {
        for (size_t k = 0; k < n && !times.failed; ++k) {
            // Odd rounds walk backwards, and each round starts one further on.
            const size_t step = round % 2 == 0 ? k : n - 1 - k;
            const size_t i = (step + static_cast<size_t>(round) / 2) % n;
            const double seconds = contestants[i].run();
            if (seconds < 0) {
                times.failed = true;
                times.failure = contestants[i].name + " failed";
            } else {
                times.seconds[i].push_back(seconds);
            }
            if (between) between();
        }
    }
    return times;
}

// The table of every contestant: median seconds, lowest and highest, and the median's throughput when
// `bytes` is given (else the rate of `units` per second when given).
inline void PrintTimes(const std::string& title, const RoundTimes& times, double bytes, double units = 0) {
    double load[3] = {0, 0, 0};
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = load[1] = load[2] = 0;
        std::fclose(f);
    }
    std::printf("\n%s (%zu rounds; load average now %.1f %.1f %.1f)\n", title.c_str(),
                times.seconds.empty() ? size_t{0} : times.seconds[0].size(), load[0], load[1], load[2]);
    std::printf("  %-40s %10s %21s %12s\n", "contestant", "median s", "spread (low-high) s",
                bytes > 0 ? "MiB/s" : (units > 0 ? "per s" : ""));
    for (size_t i = 0; i < times.names.size(); ++i) {
        const Spread s = Summarise(times.seconds[i]);
        const double rate = s.median <= 0 ? 0 : (bytes > 0 ? bytes / 1048576.0 : units) / s.median;
        std::printf("  %-40s %10.4f %10.4f-%-10.4f %12.1f\n", times.names[i].c_str(), s.median, s.low, s.high,
                    rate);
    }
    std::fflush(stdout);
}

struct Goal {
    std::string ours;
    std::string yardstick;
    double atLeast;  // the wanted ratio of the yardstick's time to ours; 0: shown, no goal
};

// One line per goal: the measured ratio (median and spread over the rounds) beside the goal.
inline void PrintGoals(const RoundTimes& times, const std::vector<Goal>& goals) {
    for (const Goal& g : goals) {
        const Spread r = times.Ratio(g.ours, g.yardstick);
        if (g.atLeast > 0) {
            std::printf("  ratio %-34s vs %-34s %6.3f (%.3f-%.3f)  goal >= %.2f  %s\n", g.ours.c_str(),
                        g.yardstick.c_str(), r.median, r.low, r.high, g.atLeast,
                        r.median >= g.atLeast ? "met" : "NOT MET");
        } else {
            std::printf("  ratio %-34s vs %-34s %6.3f (%.3f-%.3f)\n", g.ours.c_str(), g.yardstick.c_str(),
                        r.median, r.low, r.high);
        }
    }
    std::fflush(stdout);
}

}  // namespace bench_support
