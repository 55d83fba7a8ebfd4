// Fuzzes the JSON reader: any input either reads or throws a reader exception, and what was read
// survives a write and a second read unchanged (up to the writer's six decimals).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/json/Reader.h"
#include "foundation/json/Writer.h"

namespace {

// Equal, allowing for "%f" rounding of numbers and for non-finite numbers written as null.
bool SameAfterWriting(const json::UnknownElement& a, const json::UnknownElement& b) {
    if (a.Is<json::Number>()) {
        const double x = a.CastTo<json::Number>().Value();
        if (!std::isfinite(x)) return b.Is<json::Null>();
        if (!b.Is<json::Number>()) return false;
        const double y = b.CastTo<json::Number>().Value();
        return std::fabs(x - y) <= 5e-7 + std::fabs(x) * 1e-15;
    }
    if (a.Is<json::Array>()) {
        if (!b.Is<json::Array>()) return false;
        const json::Array& x = a.CastTo<json::Array>();
        const json::Array& y = b.CastTo<json::Array>();
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i) {
            if (!SameAfterWriting(x[i], y[i])) return false;
        }
        return true;
    }
    if (a.Is<json::Object>()) {
        if (!b.Is<json::Object>()) return false;
        const json::Object& x = a.CastTo<json::Object>();
        const json::Object& y = b.CastTo<json::Object>();
        if (x.size() != y.size()) return false;
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
            if (i->name != j->name || !SameAfterWriting(i->element, j->element)) return false;
        }
        return true;
    }
    return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    json::Object first;
    try {
        json::Reader::Read(first, std::string(reinterpret_cast<const char*>(data), size));
    } catch (const json::Reader::ScanException&) {
        return 0;
    } catch (const json::Reader::ParseException&) {
        return 0;
    }
    std::string once;
    json::Writer(once).Visit(first);
    json::Object second;
    try {
        json::Reader::Read(second, once);
    } catch (const json::Exception&) {
        std::abort();  // the writer's output must always read back
    }
    if (!SameAfterWriting(json::UnknownElement(first), json::UnknownElement(second))) std::abort();
    // Written text is a fixed point: writing what was read from it gives it back.
    std::string twice;
    json::Writer(twice).Visit(second);
    if (twice != once) std::abort();
    return 0;
}
