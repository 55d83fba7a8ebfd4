// Typed member readers: pick a member of a given type out of an object without exceptions.
#pragma once

#include <string>
#include <vector>

#include "foundation/json/Elements.h"

namespace json {

// Each answers true and stores the value when the member exists with the right type; otherwise it
// answers false and leaves `value` as it was, so a caller that keeps a default may ignore the answer.
bool TryGetString(const Object& object, const std::string& name, std::string& value);
bool TryGetBool(const Object& object, const std::string& name, bool& value);
// Truncates toward zero; values beyond the int range are clamped to it, and NaN is refused.
bool TryGetInt(const Object& object, const std::string& name, int& value);
bool TryGetDouble(const Object& object, const std::string& name, double& value);
bool TryGetFloat(const Object& object, const std::string& name, float& value);

// For an array member: clear `values`, then take every Number (or Boolean) element and skip the rest.
// False when the member is absent or no array (`values` untouched), or when the array had elements and
// none was taken.
bool TryGetFloatArray(const Object& object, const std::string& name, std::vector<float>& values);
bool TryGetBoolArray(const Object& object, const std::string& name, std::vector<bool>& values);

}  // namespace json
