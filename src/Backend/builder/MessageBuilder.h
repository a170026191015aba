#pragma once

#include "Message.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace Backend
{

// Turns a request code and its JSON parameters into the message the back office expects.
// Every request is the layouts of its code (RequestLayouts::kRequests) applied by one encoder;
// the per-code entries below only name the code. Encoders throw on a malformed parameter and keep no state.
class MessageBuilder
{
public:
    using Handler = std::function<std::shared_ptr<Message>(const nlohmann::json&)>;
    using HandlerMap = std::map<std::string, Handler>;

    // The new message for a known code (exact, case-sensitive match), an empty pointer otherwise.
    static std::shared_ptr<Message> build(const std::string& code, const nlohmann::json& request);

    // The table of codes and their encoders that build() looks codes up in.
    static const HandlerMap& handlers() { return m_handlers; }

    // A copy of the member; throws when the object lacks it or the member is null.
    static nlohmann::json findOrThrow(const nlohmann::json& object, const std::string& key);

    static std::shared_ptr<Message> buildR0005(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR3005(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR0010(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR3010(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR0016(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR0035(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR0036(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR3036(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR0038(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR0040(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR0100(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR0110(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR0112(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR0120(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR0140(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR3140(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR0141(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR3141(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR0142(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR3142(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR0143(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR3143(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR0153(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR3153(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR0321(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR0322(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR0323(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR0324(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR0327(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR0331(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR3331(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR0507(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR0508(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR3508(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR0515(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR3515(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR0517(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR3517(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR0519(const nlohmann::json& request);
    static std::shared_ptr<Message> buildR3519(const nlohmann::json& request);
    static std::shared_ptr<Message> buildMM604(const nlohmann::json& request);
    static std::shared_ptr<Message> buildMM685(const nlohmann::json& request);

private:
    static const HandlerMap m_handlers;
};

} // namespace Backend
