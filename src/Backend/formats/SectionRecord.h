#pragma once

#include "OperatingFile.h"

#include <nlohmann/json.hpp>

namespace Backend
{

// The base of a record of a fare policy framework section (FA702, FA703, FA704, FA706), T being
// the record class. A record is named by its section code and filled by its section reader; it is
// never a file of its own, so constructing one opens nothing. Its JSON form is the flat object of
// its own fields, by the layout of T::section().
template <class T>
class SectionRecord : public OperatingFile
{
public:
    nlohmann::ordered_json toJson() const override
    {
        return T::section().layout.json(static_cast<const T&>(*this));
    }

protected:
    SectionRecord(const char* code, const char* description) : OperatingFile(code, description, Unopened{}) {}
};

} // namespace Backend
