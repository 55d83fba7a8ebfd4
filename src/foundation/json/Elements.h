// The JSON value model: six value types, the element that holds any of them, and the visitors over them.
#pragma once

#include <deque>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace json {

// The library's one error type; the reader's exceptions derive from it.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// A plain value (bool, double or byte string) wrapped so that each JSON type is a distinct C++ type.
template <typename DataTypeT>
class TrivialType_T {
public:
    TrivialType_T(const DataTypeT& value = DataTypeT()) : m_value(value) {}
    TrivialType_T(DataTypeT&& value) : m_value(std::move(value)) {}

    operator DataTypeT&() { return m_value; }
    operator const DataTypeT&() const { return m_value; }
    DataTypeT& Value() { return m_value; }
    const DataTypeT& Value() const { return m_value; }

    bool operator==(const TrivialType_T& other) const { return m_value == other.m_value; }

private:
    DataTypeT m_value;
};

using Boolean = TrivialType_T<bool>;
using Number = TrivialType_T<double>;
using String = TrivialType_T<std::string>;

class Null {
public:
    bool operator==(const Null&) const { return true; }
};

class Array;
class Object;

class Visitor {
public:
    virtual ~Visitor() = default;
    virtual void Visit(Null& value) = 0;
    virtual void Visit(Boolean& value) = 0;
    virtual void Visit(String& value) = 0;
    virtual void Visit(Number& value) = 0;
    virtual void Visit(Object& value) = 0;
    virtual void Visit(Array& value) = 0;
};

class ConstVisitor {
public:
    virtual ~ConstVisitor() = default;
    virtual void Visit(const Null& value) = 0;
    virtual void Visit(const Boolean& value) = 0;
    virtual void Visit(const String& value) = 0;
    virtual void Visit(const Number& value) = 0;
    virtual void Visit(const Object& value) = 0;
    virtual void Visit(const Array& value) = 0;
};

// An element of any JSON type. It owns one holder of its value; copies are deep. An element that holds
// Null keeps no holder at all (so new members and array slots cost no allocation).
class UnknownElement {
public:
    UnknownElement() = default;
    UnknownElement(const UnknownElement& other);
    UnknownElement(UnknownElement&& other) noexcept : m_imp(std::exchange(other.m_imp, nullptr)) {}
    UnknownElement(const Null& value);
    UnknownElement(const Boolean& value);
    UnknownElement(const Number& value);
    UnknownElement(const String& value);
    UnknownElement(String&& value);
    UnknownElement(const Array& value);
    UnknownElement(Array&& value);
    UnknownElement(const Object& value);
    UnknownElement(Object&& value);
    ~UnknownElement();

    UnknownElement& operator=(const UnknownElement& other);
    UnknownElement& operator=(UnknownElement&& other) noexcept;

    // The held value; throws Exception "Bad cast" when the element holds another type.
    template <typename ElementTypeT>
    const ElementTypeT& CastTo() const;

    // The held value; another type is first replaced by a default value of the asked type.
    template <typename ElementTypeT>
    ElementTypeT& ConvertTo();

    template <typename ElementTypeT>
    [[nodiscard]] bool Is() const;

    void Accept(ConstVisitor& visitor) const;
    void Accept(Visitor& visitor);

    bool operator==(const UnknownElement& other) const;

    class Imp;
    template <typename ElementTypeT>
    class Imp_T;
    class CastVisitor;
    class ConstCastVisitor;
    template <typename ElementTypeT>
    class CastVisitor_T;
    template <typename ElementTypeT>
    class ConstCastVisitor_T;

private:
    Imp* m_imp = nullptr;
};

// An ordered sequence of elements.
class Array : public std::deque<UnknownElement> {
public:
    using std::deque<UnknownElement>::deque;
};

// Named members in insertion order; names are unique.
class Object {
public:
    struct Member {
        Member(const std::string& nameIn = std::string(), const UnknownElement& elementIn = UnknownElement())
            : name(nameIn), element(elementIn) {}
        bool operator==(const Member& other) const { return name == other.name && element == other.element; }
        std::string name;
        UnknownElement element;
    };

    using Members = std::vector<Member>;
    using iterator = Members::iterator;
    using const_iterator = Members::const_iterator;

    iterator begin() { return m_members.begin(); }
    iterator end() { return m_members.end(); }
    const_iterator begin() const { return m_members.begin(); }
    const_iterator end() const { return m_members.end(); }
    size_t size() const { return m_members.size(); }
    bool empty() const { return m_members.empty(); }

    // The first member of exactly this name, or end().
    iterator Find(const std::string& name);
    const_iterator Find(const std::string& name) const;

    // Inserts before `where`; throws Exception when a member of that name exists (nothing changes then).
    iterator Insert(const Member& member, iterator where);
    iterator Insert(const Member& member) { return Insert(member, end()); }

    // The named member's element, appended as Null when absent.
    UnknownElement& operator[](const std::string& name);
    // The named member's element; throws Exception when absent (a const object cannot grow).
    const UnknownElement& operator[](const std::string& name) const;

    bool operator==(const Object& other) const { return m_members == other.m_members; }

private:
    friend class Reader;
    Members m_members;
};

// The abstract holder of one value.
class UnknownElement::Imp {
public:
    virtual ~Imp() = default;
    virtual Imp* Clone() const = 0;
    [[nodiscard]] virtual bool Compare(const Imp& other) const = 0;
    virtual void Accept(Visitor& visitor) = 0;
    virtual void Accept(ConstVisitor& visitor) const = 0;
};

template <typename ElementTypeT>
class UnknownElement::Imp_T : public UnknownElement::Imp {
public:
    explicit Imp_T(const ElementTypeT& value) : m_value(value) {}
    explicit Imp_T(ElementTypeT&& value) : m_value(std::move(value)) {}
    Imp_T() = default;

    Imp* Clone() const override { return new Imp_T(*this); }
    [[nodiscard]] bool Compare(const Imp& other) const override;
    void Accept(Visitor& visitor) override { visitor.Visit(m_value); }
    void Accept(ConstVisitor& visitor) const override { visitor.Visit(m_value); }

    ElementTypeT& Value() { return m_value; }

private:
    ElementTypeT m_value;
};

class UnknownElement::CastVisitor : public Visitor {
public:
    void Visit(Null&) override {}
    void Visit(Boolean&) override {}
    void Visit(String&) override {}
    void Visit(Number&) override {}
    void Visit(Object&) override {}
    void Visit(Array&) override {}
};

class UnknownElement::ConstCastVisitor : public ConstVisitor {
public:
    void Visit(const Null&) override {}
    void Visit(const Boolean&) override {}
    void Visit(const String&) override {}
    void Visit(const Number&) override {}
    void Visit(const Object&) override {}
    void Visit(const Array&) override {}
};

// Records a pointer to the value when the visited value is a T.
template <typename ElementTypeT>
class UnknownElement::CastVisitor_T : public UnknownElement::CastVisitor {
public:
    using CastVisitor::Visit;
    void Visit(ElementTypeT& value) override { element = &value; }
    ElementTypeT* element = nullptr;
};

template <typename ElementTypeT>
class UnknownElement::ConstCastVisitor_T : public UnknownElement::ConstCastVisitor {
public:
    using ConstCastVisitor::Visit;
    void Visit(const ElementTypeT& value) override { element = &value; }
    const ElementTypeT* element = nullptr;
};

template <typename ElementTypeT>
bool UnknownElement::Imp_T<ElementTypeT>::Compare(const Imp& other) const {
    ConstCastVisitor_T<ElementTypeT> cast;
    other.Accept(cast);
    return cast.element != nullptr && *cast.element == m_value;
}

namespace detail {
const Null& TheNull();
[[noreturn]] void ThrowBadCast();
}  // namespace detail

template <typename ElementTypeT>
const ElementTypeT& UnknownElement::CastTo() const {
    if constexpr (std::is_same_v<ElementTypeT, Null>) {
        if (m_imp == nullptr) return detail::TheNull();
    }
    if (m_imp != nullptr) {
        ConstCastVisitor_T<ElementTypeT> cast;
        static_cast<const Imp*>(m_imp)->Accept(cast);
        if (cast.element != nullptr) return *cast.element;
    }
    detail::ThrowBadCast();
}

template <typename ElementTypeT>
ElementTypeT& UnknownElement::ConvertTo() {
    if (m_imp != nullptr) {
        CastVisitor_T<ElementTypeT> cast;
        m_imp->Accept(cast);
        if (cast.element != nullptr) return *cast.element;
    }
    auto* fresh = new Imp_T<ElementTypeT>();
    delete m_imp;
    m_imp = fresh;
    return fresh->Value();
}

template <typename ElementTypeT>
bool UnknownElement::Is() const {
    if (m_imp == nullptr) return std::is_same_v<ElementTypeT, Null>;
    ConstCastVisitor_T<ElementTypeT> cast;
    static_cast<const Imp*>(m_imp)->Accept(cast);
    return cast.element != nullptr;
}

}  // namespace json
