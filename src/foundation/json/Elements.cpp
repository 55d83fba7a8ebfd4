// The JSON value model: element ownership, equality and object members.
#include "foundation/json/Elements.h"

namespace json {

namespace detail {

const Null& TheNull() {
    static const Null null;
    return null;
}

void ThrowBadCast() {
    throw Exception("Bad cast");
}

}  // namespace detail

UnknownElement::UnknownElement(const UnknownElement& other)
    : imp_(other.imp_ != nullptr ? other.imp_->Clone() : nullptr) {}
UnknownElement::UnknownElement(const Null& value) : imp_(new Imp_T<Null>(value)) {}
UnknownElement::UnknownElement(const Boolean& value) : imp_(new Imp_T<Boolean>(value)) {}
UnknownElement::UnknownElement(const Number& value) : imp_(new Imp_T<Number>(value)) {}
UnknownElement::UnknownElement(const String& value) : imp_(new Imp_T<String>(value)) {}
UnknownElement::UnknownElement(String&& value) : imp_(new Imp_T<String>(std::move(value))) {}
UnknownElement::UnknownElement(const Array& value) : imp_(new Imp_T<Array>(value)) {}
UnknownElement::UnknownElement(Array&& value) : imp_(new Imp_T<Array>(std::move(value))) {}
UnknownElement::UnknownElement(const Object& value) : imp_(new Imp_T<Object>(value)) {}
UnknownElement::UnknownElement(Object&& value) : imp_(new Imp_T<Object>(std::move(value))) {}

UnknownElement::~UnknownElement() {
    delete imp_;
}

UnknownElement& UnknownElement::operator=(const UnknownElement& other) {
    if (this != &other) {
        // Clone first: `other` may live inside the value this element is about to drop.
        Imp* copy = other.imp_ != nullptr ? other.imp_->Clone() : nullptr;
        delete imp_;
        imp_ = copy;
    }
    return *this;
}

UnknownElement& UnknownElement::operator=(UnknownElement&& other) noexcept {
    if (this != &other) {
        Imp* taken = std::exchange(other.imp_, nullptr);
        delete imp_;
        imp_ = taken;
    }
    return *this;
}

void UnknownElement::Accept(ConstVisitor& visitor) const {
    if (imp_ == nullptr) {
        visitor.Visit(detail::TheNull());
    } else {
        static_cast<const Imp*>(imp_)->Accept(visitor);
    }
}

void UnknownElement::Accept(Visitor& visitor) {
    if (imp_ == nullptr) imp_ = new Imp_T<Null>();
    imp_->Accept(visitor);
}

bool UnknownElement::operator==(const UnknownElement& other) const {
    if (imp_ == nullptr || other.imp_ == nullptr) return Is<Null>() && other.Is<Null>();
    return imp_->Compare(*other.imp_);
}

Object::iterator Object::Find(const std::string& name) {
    for (auto it = members_.begin(); it != members_.end(); ++it) {
        if (it->name == name) return it;
    }
    return members_.end();
}

Object::const_iterator Object::Find(const std::string& name) const {
    for (auto it = members_.begin(); it != members_.end(); ++it) {
        if (it->name == name) return it;
    }
    return members_.end();
}

Object::iterator Object::Insert(const Member& member, iterator where) {
    if (Find(member.name) != members_.end()) {
        throw Exception("Object member already exists: " + member.name);
    }
    return members_.insert(where, member);
}

UnknownElement& Object::operator[](const std::string& name) {
    auto it = Find(name);
    if (it == members_.end()) {
        members_.emplace_back(name);
        return members_.back().element;
    }
    return it->element;
}

const UnknownElement& Object::operator[](const std::string& name) const {
    auto it = Find(name);
    if (it == members_.end()) throw Exception("Object member not found: " + name);
    return it->element;
}

}  // namespace json
