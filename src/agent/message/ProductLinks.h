// Where the product list puts what it learns: a record for each product the agent lists, with its link.
#pragma once

#include <string>

namespace Agent {

// Implemented by the client's product map; the list message needs nothing else of the products.
class ProductLinks {
public:
    // Makes the product's record when unknown and gives it the link when it differs.
    virtual void SetProductLink(const std::string& uid, const std::string& link) = 0;

protected:
    virtual ~ProductLinks() = default;
};

}  // namespace Agent
