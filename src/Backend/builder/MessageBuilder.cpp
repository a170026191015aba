/*
 * Turns a JSON request into a Message by its request code. build looks the code up in m_handlers,
 * and each handler passes its own code to encodeAs. encodeAs finds that code's RequestShape in
 * RequestLayouts and hands the shape and the request to RequestEncoder::encode. An unknown code
 * gives build a nullptr, but a code in the table with no layout throws logic_error, so the table
 * and the layouts must list the same codes.
 */
#include "MessageBuilder.h"

#include "RequestEncoder.h"
#include "RequestLayouts.h"

#include <stdexcept>

namespace Backend
{

using nlohmann::json;

namespace
{

// The request of a code, from the code's layouts.
std::shared_ptr<Message> encodeAs(const char* code, const json& request)
{
    // A null shape means RequestLayouts has no entry for this code.
    const RequestShape* shape = RequestLayouts::shapeOf(code);
    // A missing layout throws rather than returning null, so build's callers see it apart from an
    // unknown code.
    if (shape == nullptr)
        throw std::logic_error(std::string("No layout for the request code ") + code);
    return RequestEncoder::encode(*shape, request);
}

} // namespace

// Adding a request code takes an entry here, a buildXxx member passing the same literal, and a
// layout under that code in RequestLayouts.
const MessageBuilder::HandlerMap MessageBuilder::m_handlers = {
    {"R0005", &MessageBuilder::buildR0005}, {"R3005", &MessageBuilder::buildR3005},
    {"R0010", &MessageBuilder::buildR0010}, {"R3010", &MessageBuilder::buildR3010},
    {"R0016", &MessageBuilder::buildR0016}, {"R0035", &MessageBuilder::buildR0035},
    {"R0036", &MessageBuilder::buildR0036}, {"R3036", &MessageBuilder::buildR3036},
    {"R0038", &MessageBuilder::buildR0038}, {"R0040", &MessageBuilder::buildR0040},
    {"R0100", &MessageBuilder::buildR0100}, {"R0110", &MessageBuilder::buildR0110},
    {"R0112", &MessageBuilder::buildR0112}, {"R0120", &MessageBuilder::buildR0120},
    {"R0140", &MessageBuilder::buildR0140}, {"R3140", &MessageBuilder::buildR3140},
    {"R0141", &MessageBuilder::buildR0141}, {"R3141", &MessageBuilder::buildR3141},
    {"R0142", &MessageBuilder::buildR0142}, {"R3142", &MessageBuilder::buildR3142},
    {"R0143", &MessageBuilder::buildR0143}, {"R3143", &MessageBuilder::buildR3143},
    {"R0153", &MessageBuilder::buildR0153}, {"R3153", &MessageBuilder::buildR3153},
    {"R0321", &MessageBuilder::buildR0321}, {"R0322", &MessageBuilder::buildR0322},
    {"R0323", &MessageBuilder::buildR0323}, {"R0324", &MessageBuilder::buildR0324},
    {"R0327", &MessageBuilder::buildR0327}, {"R0331", &MessageBuilder::buildR0331},
    {"R3331", &MessageBuilder::buildR3331}, {"R0507", &MessageBuilder::buildR0507},
    {"R0508", &MessageBuilder::buildR0508}, {"R3508", &MessageBuilder::buildR3508},
    {"R0515", &MessageBuilder::buildR0515}, {"R3515", &MessageBuilder::buildR3515},
    {"R0517", &MessageBuilder::buildR0517}, {"R3517", &MessageBuilder::buildR3517},
    {"R0519", &MessageBuilder::buildR0519}, {"R3519", &MessageBuilder::buildR3519},
    {"MM604", &MessageBuilder::buildMM604}, {"MM685", &MessageBuilder::buildMM685},
};

// Returns nullptr only for a code absent from m_handlers; a code that is present can still throw
// from encodeAs or the encoder.
std::shared_ptr<Message> MessageBuilder::build(const std::string& code, const json& request)
{
    const auto handler = m_handlers.find(code);
    if (handler == m_handlers.end())
        return nullptr;
    // The handlers are called without an object, so every entry must be a static member with this
    // signature.
    return handler->second(request);
}

// Returns the member as a json copy; the lookup, and what happens when key is absent, belong to
// RequestEncoder::member.
json MessageBuilder::findOrThrow(const json& object, const std::string& key)
{
    return RequestEncoder::member(object, key);
}

// Each builder passes a literal of its own code, and that literal, not the map key, picks the
// layout, so the two must match.
std::shared_ptr<Message> MessageBuilder::buildR0005(const json& request)
{
    return encodeAs("R0005", request);
}

// The R3 codes have layouts of their own, looked up under their full code; nothing here derives
// one from the R0 code of the same number.
std::shared_ptr<Message> MessageBuilder::buildR3005(const json& request)
{
    return encodeAs("R3005", request);
}

std::shared_ptr<Message> MessageBuilder::buildR0010(const json& request)
{
    return encodeAs("R0010", request);
}

std::shared_ptr<Message> MessageBuilder::buildR3010(const json& request)
{
    return encodeAs("R3010", request);
}

std::shared_ptr<Message> MessageBuilder::buildR0016(const json& request)
{
    return encodeAs("R0016", request);
}

std::shared_ptr<Message> MessageBuilder::buildR0035(const json& request)
{
    return encodeAs("R0035", request);
}

std::shared_ptr<Message> MessageBuilder::buildR0036(const json& request)
{
    return encodeAs("R0036", request);
}

std::shared_ptr<Message> MessageBuilder::buildR3036(const json& request)
{
    return encodeAs("R3036", request);
}

std::shared_ptr<Message> MessageBuilder::buildR0038(const json& request)
{
    return encodeAs("R0038", request);
}

std::shared_ptr<Message> MessageBuilder::buildR0040(const json& request)
{
    return encodeAs("R0040", request);
}

// Like every builder, it returns exactly what RequestEncoder::encode gives for the request, with
// no checks of its own.
std::shared_ptr<Message> MessageBuilder::buildR0100(const json& request)
{
    return encodeAs("R0100", request);
}

std::shared_ptr<Message> MessageBuilder::buildR0110(const json& request)
{
    return encodeAs("R0110", request);
}

std::shared_ptr<Message> MessageBuilder::buildR0112(const json& request)
{
    return encodeAs("R0112", request);
}

std::shared_ptr<Message> MessageBuilder::buildR0120(const json& request)
{
    return encodeAs("R0120", request);
}

std::shared_ptr<Message> MessageBuilder::buildR0140(const json& request)
{
    return encodeAs("R0140", request);
}

std::shared_ptr<Message> MessageBuilder::buildR3140(const json& request)
{
    return encodeAs("R3140", request);
}

std::shared_ptr<Message> MessageBuilder::buildR0141(const json& request)
{
    return encodeAs("R0141", request);
}

std::shared_ptr<Message> MessageBuilder::buildR3141(const json& request)
{
    return encodeAs("R3141", request);
}

std::shared_ptr<Message> MessageBuilder::buildR0142(const json& request)
{
    return encodeAs("R0142", request);
}

std::shared_ptr<Message> MessageBuilder::buildR3142(const json& request)
{
    return encodeAs("R3142", request);
}

std::shared_ptr<Message> MessageBuilder::buildR0143(const json& request)
{
    return encodeAs("R0143", request);
}

std::shared_ptr<Message> MessageBuilder::buildR3143(const json& request)
{
    return encodeAs("R3143", request);
}

std::shared_ptr<Message> MessageBuilder::buildR0153(const json& request)
{
    return encodeAs("R0153", request);
}

std::shared_ptr<Message> MessageBuilder::buildR3153(const json& request)
{
    return encodeAs("R3153", request);
}

std::shared_ptr<Message> MessageBuilder::buildR0321(const json& request)
{
    return encodeAs("R0321", request);
}

std::shared_ptr<Message> MessageBuilder::buildR0322(const json& request)
{
    return encodeAs("R0322", request);
}

std::shared_ptr<Message> MessageBuilder::buildR0323(const json& request)
{
    return encodeAs("R0323", request);
}

std::shared_ptr<Message> MessageBuilder::buildR0324(const json& request)
{
    return encodeAs("R0324", request);
}

std::shared_ptr<Message> MessageBuilder::buildR0327(const json& request)
{
    return encodeAs("R0327", request);
}

std::shared_ptr<Message> MessageBuilder::buildR0331(const json& request)
{
    return encodeAs("R0331", request);
}

std::shared_ptr<Message> MessageBuilder::buildR3331(const json& request)
{
    return encodeAs("R3331", request);
}

std::shared_ptr<Message> MessageBuilder::buildR0507(const json& request)
{
    return encodeAs("R0507", request);
}

std::shared_ptr<Message> MessageBuilder::buildR0508(const json& request)
{
    return encodeAs("R0508", request);
}

std::shared_ptr<Message> MessageBuilder::buildR3508(const json& request)
{
    return encodeAs("R3508", request);
}

std::shared_ptr<Message> MessageBuilder::buildR0515(const json& request)
{
    return encodeAs("R0515", request);
}

std::shared_ptr<Message> MessageBuilder::buildR3515(const json& request)
{
    return encodeAs("R3515", request);
}

std::shared_ptr<Message> MessageBuilder::buildR0517(const json& request)
{
    return encodeAs("R0517", request);
}

std::shared_ptr<Message> MessageBuilder::buildR3517(const json& request)
{
    return encodeAs("R3517", request);
}

std::shared_ptr<Message> MessageBuilder::buildR0519(const json& request)
{
    return encodeAs("R0519", request);
}

std::shared_ptr<Message> MessageBuilder::buildR3519(const json& request)
{
    return encodeAs("R3519", request);
}

// The MM codes take the same path as the R codes: a layout under the full code, here MM604.
std::shared_ptr<Message> MessageBuilder::buildMM604(const json& request)
{
    return encodeAs("MM604", request);
}

std::shared_ptr<Message> MessageBuilder::buildMM685(const json& request)
{
    // Throws logic_error through encodeAs if RequestLayouts has no MM685 entry, even though build
    // found the code in m_handlers.
    return encodeAs("MM685", request);
}

} // namespace Backend
