// JSON reading, freeing and writing of a ~20 MB document shaped like the agent's replies, beside
// nlohmann-json and RapidJSON in the same run. Medians over the iterations.
#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "BenchSupport.h"
#include "foundation/json/Reader.h"
#include "foundation/json/Writer.h"

namespace {

using bench_support::Time;

// Arrays of objects of 10 to 20 members; strings of 5 to 60 characters, some with escapes; integers and
// decimals; objects nested to depth 6.
class DocumentMaker {
public:
    // A pseudo-random document is generated once as text and shared by both benchmarks. Reading is
    // timed per library into a heap-held object, so that its release can be timed on its own;
    // writing parses once up front and times only the output. The libraries run in a fixed order
    // within each iteration, and the speed ratios are quotients of medians. The size is tested
    // before each product, so the text ends slightly above targetBytes, by at most one product and
    // the closing brackets.
    std::string Make(size_t targetBytes) {
        std::string out = "{\"response_uri\":\"/install/42\",\"products\":[";
        for (int i = 0; out.size() < targetBytes; ++i) {
            if (i != 0) out += ',';
            Object(out, 1);
        }
        out += "]}";
        return out;
    }

private:
    void Text(std::string& out) {
        static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJ0123456789_-./";
        // The length is 5 + 0..55, so 5 to 60 characters. An escape counts as one character but
        // takes two or six bytes of text.
        const size_t length = 5 + m_rng() % 56;
        out += '"';
        for (size_t i = 0; i < length; ++i) {
            if (m_rng() % 40 == 0) {
                // These are already in JSON source form and are copied as they are. The letters
                // above contain no quote or backslash, so they need no escaping.
                static const char* const kEscapes[] = {"\\\"", "\\\\", "\\n", "\\t", "\\u00e9", "\\/"};
                out += kEscapes[m_rng() % 6];
            } else {
                out += kLetters[m_rng() % (sizeof kLetters - 1)];
            }
        }
        out += '"';
    }
    void Value(std::string& out, int depth) {
        // Out of ten equally likely draws, four give strings, two integers, and one each a
        // decimal, a boolean, an object and an array.
        switch (m_rng() % 10) {
            case 0:
            case 1:
            case 2:
            case 3:
                Text(out);
                break;
            case 4:
            case 5:
                // The cast comes before the subtraction because the generator's type is unsigned:
                // a draw of 1200 must give -3800, not a huge wrapped number. The range is -5000 to
                // 9994999.
                out += std::to_string(static_cast<int64_t>(m_rng() % 10000000) - 5000);
                break;
            case 6:
                // The fraction is not zero-padded, so the parts 12 and 5 give 12.5. Both parts
                // come from to_string, so no invalid leading zero can appear before the point.
                out += std::to_string(m_rng() % 100000) + "." + std::to_string(m_rng() % 1000);
                break;
            case 7:
                out += m_rng() % 2 ? "true" : "false";
                break;
            case 8:
                if (depth < 6) {
                    Object(out, depth + 1);
                } else {
                    // Writing null at depth 6 is what ends the recursion between Value and Object.
                    out += "null";
                }
                break;
            default:
                out += '[';
                // Zero to three elements, with strings at even positions and numbers at odd ones;
                // zero gives a plain [].
                for (int n = static_cast<int>(m_rng() % 4), k = 0; k < n; ++k) {
                    if (k != 0) out += ',';
                    if (k % 2 == 0) {
                        Text(out);
                    } else {
                        out += std::to_string(m_rng() % 1000);
                    }
                }
                out += ']';
                break;
        }
    }
    void Object(std::string& out, int depth) {
        static const char* const kNames[] = {
            "uid",      "name",  "path",     "build",  "progress",  "playable", "error",    "sizes",
            "tags",     "state", "download", "rate",   "remaining", "note",     "region",   "locale",
            "priority", "flags", "version",  "branch", "install",   "status",   "category", "updated"};
        // Deeper objects are smaller, so that the document stays mostly the product records.
        const int members =
            depth <= 2 ? 10 + static_cast<int>(m_rng() % 11) : 3 + static_cast<int>(m_rng() % 4);
        out += '{';
        for (int m = 0; m < members; ++m) {
            if (m != 0) out += ',';
            out += '"';
            // 7 and 24 share no factor, so the names of one object repeat only after 24 members,
            // and with at most 20 there are no duplicate keys. At depth 1 the first three indexes
            // are 1, 8 and 15: name, tags, locale. Changing the step or the number of names can
            // break this.
            out += kNames[(static_cast<size_t>(m) * 7 + static_cast<size_t>(depth)) % 24];
            out += "\":";
            // One member always leads one level down, until depth 6.
            if (m == 0 && depth < 6) {
                Object(out, depth + 1);
            } else {
                Value(out, depth);
            }
        }
        out += '}';
    }

    // The fixed seed gives repeated runs of one build the same document, so their figures can be
    // compared.
    std::mt19937 m_rng{7};
};

const std::string& Document() {
    // Built on the first call, which both benchmarks make before their timed loop.
    static const std::string text = DocumentMaker().Make(20 * 1000 * 1000);
    return text;
}

// Reading (without freeing), then freeing on its own, for each library.
void BM_JsonRead(benchmark::State& state) {
    const std::string& text = Document();
    std::vector<double> ours, oursFree, nlohmann, nlohmannFree, rapid, rapidFree;
    for (auto _ : state) {
        {
            // Each library has its own scope and frees its document before the next one starts, so
            // two parsed documents never occupy memory together here. The empty object is
            // allocated before the clock starts.
            auto object = std::make_unique<json::Object>();
            ours.push_back(Time([&] { json::Reader::Read(*object, text); }));
            benchmark::DoNotOptimize(object.get());
            oursFree.push_back(Time([&] { object.reset(); }));
        }
        {
            auto value = std::make_unique<nlohmann::json>();
            nlohmann.push_back(Time([&] { *value = nlohmann::json::parse(text); }));
            benchmark::DoNotOptimize(value.get());
            nlohmannFree.push_back(Time([&] { value.reset(); }));
        }
        {
            auto document = std::make_unique<rapidjson::Document>();
            rapid.push_back(Time([&] { document->Parse(text.data(), text.size()); }));
            // RapidJSON records a parse error in the document instead of throwing, so it has to be
            // asked.
            if (document->HasParseError()) state.SkipWithError("RapidJSON could not read the document");
            rapidFree.push_back(Time([&] { document.reset(); }));
        }
    }
    using bench_support::Median;
    const double megabytes = static_cast<double>(text.size()) / 1e6;
    state.counters["ours_MBps"] = megabytes / Median(ours);
    state.counters["nlohmann_MBps"] = megabytes / Median(nlohmann);
    state.counters["rapidjson_MBps"] = megabytes / Median(rapid);
    state.counters["ours_free_ms"] = Median(oursFree) * 1e3;
    state.counters["nlohmann_free_ms"] = Median(nlohmannFree) * 1e3;
    state.counters["rapidjson_free_ms"] = Median(rapidFree) * 1e3;
    // All sides read the same bytes, so the speed ratio is the inverse of the time ratio: 0.2 s
    // against our 0.05 s gives 4.
    state.counters["speed_ratio"] = Median(nlohmann) / Median(ours);  // goal: at least 2
    state.counters["ratio_to_rapidjson"] = Median(rapid) / Median(ours);
    state.counters["free_to_read"] = Median(oursFree) / Median(ours);  // goal: at most 1
}
BENCHMARK(BM_JsonRead)->Unit(benchmark::kMillisecond)->Iterations(7);

void BM_JsonWrite(benchmark::State& state) {
    const std::string& text = Document();
    json::Object object;
    json::Reader::Read(object, text);
    const nlohmann::json value = nlohmann::json::parse(text);
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    std::vector<double> ours, nlohmann, rapid;
    size_t ourBytes = 0, theirBytes = 0;
    for (auto _ : state) {
        // The output string is created and destroyed inside the timed call, so its growth and
        // release count too. The other two sides do the same with their buffers.
        ours.push_back(Time([&] {
            std::string out;
            json::Writer(out).Visit(object);
            benchmark::DoNotOptimize(out.data());
            ourBytes = out.size();
        }));
        nlohmann.push_back(Time([&] {
            // One tab per level, the same indentation the RapidJSON writer is given below.
            std::string dumped = value.dump(1, '\t');
            benchmark::DoNotOptimize(dumped.data());
            theirBytes = dumped.size();
        }));
        rapid.push_back(Time([&] {
            rapidjson::StringBuffer buffer;
            rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
            writer.SetIndent('\t', 1);
            document.Accept(writer);
            benchmark::DoNotOptimize(buffer.GetString());
        }));
    }
    using bench_support::Median;
    // The output sizes are reported because the speed ratio compares times, not bytes; it is a
    // fair measure of speed only while both sizes are close.
    state.counters["ours_MB"] = static_cast<double>(ourBytes) / 1e6;
    state.counters["nlohmann_MB"] = static_cast<double>(theirBytes) / 1e6;
    state.counters["speed_ratio"] = Median(nlohmann) / Median(ours);  // goal: at least 1
    state.counters["ratio_to_rapidjson"] = Median(rapid) / Median(ours);
}
BENCHMARK(BM_JsonWrite)->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace
