// JSON reading and writing of a ~20 MB document, beside nlohmann-json in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "foundation/json/Reader.h"
#include "foundation/json/Writer.h"

namespace {

// A document shaped like the agent's and the settings' replies, repeated: objects of mixed members,
// short and long strings (some with escapes), integers and fractions, flags, small arrays.
const std::string& Document() {
    static const std::string text = [] {
        std::mt19937 rng(7);
        std::string out = "{\"version\":3,\"products\":[";
        const char* words[] = {"quillmarch", "agent", "install", "region", "locale", "enUS", "deDE", "path"};
        for (int i = 0; out.size() < 20 * 1000 * 1000; ++i) {
            if (i != 0) out += ',';
            out += "{\"uid\":\"product_" + std::to_string(i) + "\",\"name\":\"";
            for (int w = 0; w < 6; ++w) out += std::string(words[rng() % 8]) + ' ';
            out += "\",\"path\":\"C:\\\\Program Files\\\\Veltrane\\\\" + std::to_string(rng()) + "\\\\\",";
            out += "\"build\":" + std::to_string(rng() % 100000) + ",\"progress\":0." +
                   std::to_string(rng() % 1000);
            out += ",\"playable\":" + std::string(rng() % 2 ? "true" : "false") + ",\"error\":null,";
            out += "\"sizes\":[" + std::to_string(rng()) + "," + std::to_string(rng() % 1000) + ".5,-" +
                   std::to_string(rng() % 100) + "e-2],";
            out += "\"tags\":[\"" + std::string(words[rng() % 8]) + "\",\"" + words[rng() % 8] + "\"],";
            out += "\"state\":{\"download\":{\"rate\":" + std::to_string(rng() % 5000) +
                   ".25,\"remaining\":" + std::to_string(rng()) + "},\"note\":\"line\\none\\ttab\"}}";
        }
        out += "]}";
        return out;
    }();
    return text;
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void BM_JsonRead(benchmark::State& state) {
    const std::string& text = Document();
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        {
            json::Object object;
            json::Reader::Read(object, text);
            benchmark::DoNotOptimize(object);
        }
        auto t1 = std::chrono::steady_clock::now();
        {
            nlohmann::json value = nlohmann::json::parse(text);
            benchmark::DoNotOptimize(value);
        }
        auto t2 = std::chrono::steady_clock::now();
        ours += Seconds(t1 - t0);
        theirs += Seconds(t2 - t1);
    }
    const double megabytes = static_cast<double>(text.size()) * static_cast<double>(state.iterations()) / 1e6;
    state.counters["ours_MBps"] = megabytes / ours;
    state.counters["nlohmann_MBps"] = megabytes / theirs;
    state.counters["speed_ratio"] = theirs / ours;  // goal: at least 1.5
}
BENCHMARK(BM_JsonRead)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_JsonWrite(benchmark::State& state) {
    const std::string& text = Document();
    json::Object object;
    json::Reader::Read(object, text);
    const nlohmann::json value = nlohmann::json::parse(text);
    double ours = 0, theirs = 0;
    size_t ourBytes = 0, theirBytes = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::string out;
        json::Writer(out).Visit(object);
        benchmark::DoNotOptimize(out.data());
        auto t1 = std::chrono::steady_clock::now();
        std::string dumped = value.dump(1, '\t');
        benchmark::DoNotOptimize(dumped.data());
        auto t2 = std::chrono::steady_clock::now();
        ours += Seconds(t1 - t0);
        theirs += Seconds(t2 - t1);
        ourBytes = out.size();
        theirBytes = dumped.size();
    }
    state.counters["ours_MB"] = static_cast<double>(ourBytes) / 1e6;
    state.counters["nlohmann_MB"] = static_cast<double>(theirBytes) / 1e6;
    state.counters["speed_ratio"] = theirs / ours;  // goal: at least 1.0
}
BENCHMARK(BM_JsonWrite)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
