// The JSON writer: a value as tab-indented text appended to the caller's string.
#pragma once

#include <string>

#include "foundation/json/Elements.h"

namespace json {

// Writes numbers in printf "%f" form. The output is always valid JSON: names and strings are escaped,
// and the few values "%f" cannot express are written so that they still parse (see Visit(Number)).
class Writer : public ConstVisitor {
public:
    explicit Writer(std::string& output) : m_output(&output) {}

    void Visit(const Null& value) override;
    void Visit(const Boolean& value) override;
    void Visit(const String& value) override;
    void Visit(const Number& value) override;
    void Visit(const Object& value) override;
    void Visit(const Array& value) override;

private:
    void WriteString(const std::string& text);
    void Indent() { m_output->append(static_cast<size_t>(m_depth), '\t'); }

    std::string* m_output;
    int m_depth = 0;
};

}  // namespace json
