// Typed member readers.
#include "foundation/json/MemberReaders.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace json {

namespace {

// Looks up a member by name and copies its value out only if it holds the expected JSON type. The
// public readers go through this template, which turns both an absent member and a wrong type into
// a null pointer; testing Is first means that CastTo does not throw. The pointer leads into the
// object, and the readers copy from it at once, narrowing numbers with explicit handling of
// out-of-range values.
template <typename T>
const T* FindTyped(const Object& object, const std::string& name) {
    auto it = object.Find(name);
    if (it == object.end() || !it->element.Is<T>()) return nullptr;
    return &it->element.CastTo<T>();
}

// double to float without the undefined behaviour of an out-of-range conversion.
float ToFloat(double value) {
    constexpr double kMax = std::numeric_limits<float>::max();
    // Both tests are false for NaN, which the cast then carries over. 1e39 exceeds the float
    // maximum and becomes infinity.
    if (value > kMax) return std::numeric_limits<float>::infinity();
    if (value < -kMax) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

}  // namespace

bool TryGetString(const Object& object, const std::string& name, std::string& value) {
    const String* found = FindTyped<String>(object, name);
    if (found == nullptr) return false;
    value = found->Value();
    return true;
}

bool TryGetBool(const Object& object, const std::string& name, bool& value) {
    const Boolean* found = FindTyped<Boolean>(object, name);
    if (found == nullptr) return false;
    value = found->Value();
    return true;
}

bool TryGetInt(const Object& object, const std::string& name, int& value) {
    const Number* found = FindTyped<Number>(object, name);
    if (found == nullptr || std::isnan(found->Value())) return false;
    const double number = std::trunc(found->Value());
    // The limits are tested before the cast, since converting an out-of-range double to int is
    // undefined. 2.9 gives 2, -2.9 gives -2, and 3e9 or infinity gives 2147483647.
    if (number >= static_cast<double>(INT32_MAX)) {
        value = INT32_MAX;
    } else if (number <= static_cast<double>(INT32_MIN)) {
        value = INT32_MIN;
    } else {
        value = static_cast<int>(number);
    }
    return true;
}

bool TryGetDouble(const Object& object, const std::string& name, double& value) {
    const Number* found = FindTyped<Number>(object, name);
    if (found == nullptr) return false;
    // Infinity and NaN pass through unchanged, unlike in TryGetInt.
    value = found->Value();
    return true;
}

bool TryGetFloat(const Object& object, const std::string& name, float& value) {
    const Number* found = FindTyped<Number>(object, name);
    if (found == nullptr) return false;
    value = ToFloat(found->Value());
    return true;
}

bool TryGetFloatArray(const Object& object, const std::string& name, std::vector<float>& values) {
    const Array* array = FindTyped<Array>(object, name);
    if (array == nullptr) return false;
    values.clear();
    for (const UnknownElement& element : *array) {
        if (element.Is<Number>()) values.push_back(ToFloat(element.CastTo<Number>().Value()));
    }
    // [1, "a", 2] yields {1, 2} and true; ["a"] yields false with `values` already emptied; []
    // yields true.
    return array->empty() || !values.empty();
}

bool TryGetBoolArray(const Object& object, const std::string& name, std::vector<bool>& values) {
    const Array* array = FindTyped<Array>(object, name);
    if (array == nullptr) return false;
    values.clear();
    for (const UnknownElement& element : *array) {
        // Numbers are not turned into booleans: [0, 1] takes nothing and the answer is false.
        if (element.Is<Boolean>()) values.push_back(element.CastTo<Boolean>().Value());
    }
    return array->empty() || !values.empty();
}

}  // namespace json
