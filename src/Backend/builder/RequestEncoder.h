#pragma once

#include "Message.h"
#include "RequestField.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace Backend
{

// The one engine behind every request encoder: applies a layout to the request parameters.
class RequestEncoder
{
public:
    // The request of a code's shape: a binary request, a record list or an XML request.
    static std::shared_ptr<Message> encode(const RequestShape& shape, const nlohmann::json& request);

    // The member of an object; throws when the object lacks it or it is null.
    static const nlohmann::json& member(const nlohmann::json& object, const std::string& key);

private:
    // A binary request: the fields of the layout, from the members of the request.
    static std::shared_ptr<Message> encode(const char* code, RequestLayout layout,
                                           const nlohmann::json& request);

    // A record list: the header layout from the request, then the record layout once per element
    // of its "data" array.
    static std::shared_ptr<Message> encodeList(const char* code, RequestLayout header, RequestLayout record,
                                               const nlohmann::json& request);

    // An XML request: the destination from the request, and one item per element of its "data"
    // holding copies of the listed members.
    static std::shared_ptr<Message> encodeXml(const char* code, const char* const* members, std::size_t count,
                                              const nlohmann::json& request);
};

} // namespace Backend
