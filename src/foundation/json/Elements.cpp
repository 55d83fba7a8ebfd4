// The JSON value model: element ownership, equality and object members.
#include "foundation/json/Elements.h"

namespace json {

namespace detail {

// Implements how an element owns, copies and compares its value, and how an object finds and adds
// members. An element has at most one heap-allocated holder behind m_imp, and a null m_imp stands
// for Null, so code that reads the holder deals with that case first. The shared Null returned
// here lets const access to such an element yield a reference without allocating.
const Null& TheNull() {
    static const Null null;
    return null;
}

void ThrowBadCast() {
    throw Exception("Bad cast");
}

}  // namespace detail

UnknownElement::UnknownElement(const UnknownElement& other)
    : m_imp(other.m_imp != nullptr ? other.m_imp->Clone() : nullptr) {}
// This gives the element a real holder of Null, unlike the default constructor; Is and equality
// treat the two forms alike.
UnknownElement::UnknownElement(const Null& value) : m_imp(new Imp_T<Null>(value)) {}
UnknownElement::UnknownElement(const Boolean& value) : m_imp(new Imp_T<Boolean>(value)) {}
UnknownElement::UnknownElement(const Number& value) : m_imp(new Imp_T<Number>(value)) {}
UnknownElement::UnknownElement(const String& value) : m_imp(new Imp_T<String>(value)) {}
UnknownElement::UnknownElement(String&& value) : m_imp(new Imp_T<String>(std::move(value))) {}
UnknownElement::UnknownElement(const Array& value) : m_imp(new Imp_T<Array>(value)) {}
UnknownElement::UnknownElement(Array&& value) : m_imp(new Imp_T<Array>(std::move(value))) {}
UnknownElement::UnknownElement(const Object& value) : m_imp(new Imp_T<Object>(value)) {}
UnknownElement::UnknownElement(Object&& value) : m_imp(new Imp_T<Object>(std::move(value))) {}

UnknownElement::~UnknownElement() {
    delete m_imp;
}

UnknownElement& UnknownElement::operator=(const UnknownElement& other) {
    if (this != &other) {
        // Clone first: `other` may live inside the value this element is about to drop.
        Imp* copy = other.m_imp != nullptr ? other.m_imp->Clone() : nullptr;
        delete m_imp;
        m_imp = copy;
    }
    return *this;
}

UnknownElement& UnknownElement::operator=(UnknownElement&& other) noexcept {
    if (this != &other) {
        // The holder is detached before the delete because `other` may sit inside the value being
        // dropped and would be destroyed with it.
        Imp* taken = std::exchange(other.m_imp, nullptr);
        delete m_imp;
        m_imp = taken;
    }
    return *this;
}

void UnknownElement::Accept(ConstVisitor& visitor) const {
    if (m_imp == nullptr) {
        visitor.Visit(detail::TheNull());
    } else {
        static_cast<const Imp*>(m_imp)->Accept(visitor);
    }
}

void UnknownElement::Accept(Visitor& visitor) {
    // A mutable visitor takes a non-const Null, which the shared const one cannot supply, so a
    // holder is allocated.
    if (m_imp == nullptr) m_imp = new Imp_T<Null>();
    m_imp->Accept(visitor);
}

bool UnknownElement::operator==(const UnknownElement& other) const {
    // With no holder on one side, the two are equal only if both are Null, in whichever form.
    if (m_imp == nullptr || other.m_imp == nullptr) return Is<Null>() && other.Is<Null>();
    return m_imp->Compare(*other.m_imp);
}

Object::iterator Object::Find(const std::string& name) {
    for (auto it = m_members.begin(); it != m_members.end(); ++it) {
        if (it->name == name) return it;
    }
    return m_members.end();
}

Object::const_iterator Object::Find(const std::string& name) const {
    for (auto it = m_members.begin(); it != m_members.end(); ++it) {
        if (it->name == name) return it;
    }
    return m_members.end();
}

Object::iterator Object::Insert(const Member& member, iterator where) {
    if (Find(member.name) != m_members.end()) {
        throw Exception("Object member already exists: " + member.name);
    }
    // Insertion may reallocate the list, so iterators and element references taken earlier may be
    // invalid; continue with the returned iterator.
    return m_members.insert(where, member);
}

UnknownElement& Object::operator[](const std::string& name) {
    auto it = Find(name);
    if (it == m_members.end()) {
        // Even a mere read of a missing name through a non-const object adds a member.
        m_members.emplace_back(name);
        return m_members.back().element;
    }
    return it->element;
}

const UnknownElement& Object::operator[](const std::string& name) const {
    auto it = Find(name);
    if (it == m_members.end()) throw Exception("Object member not found: " + name);
    return it->element;
}

}  // namespace json
