#pragma once

#include "Message.h"

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace Backend
{

// Turns a reply received from the back office into JSON:
//   {"messageId": <code>, "params": {<one member per field, in wire order>}}
// Each reply code has one layout table (ReplyLayouts.h) read by one engine; the
// parseXxxxx functions are the entries of the dispatch table. Decoding moves the payload's
// read cursor, so a message is decoded once, and never by two threads at once.
class MessageParser
{
public:
    using Handler = std::function<nlohmann::ordered_json(std::shared_ptr<Message>)>;
    using HandlerMap = std::map<std::string, Handler>;

    static const HandlerMap m_handlers;

    // The decoder's result for a known code, otherwise {"messageId": <code>}.
    static nlohmann::ordered_json parse(std::shared_ptr<Message> message);

    // The payload ranges of a reply's secret fields (passwords, identity hashes, key sets), by
    // its code; the payload's cursor is left alone. Empty for a code without a layout.
    static std::vector<ByteRange> sensitiveRanges(const std::string& code, const Buffer& payload);

    static nlohmann::ordered_json parseR2005(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR2010(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR2016(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR2035(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR2036(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR2038(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR2040(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR2100(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR2110(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR2112(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR2120(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR2140(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR2141(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR2142(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR2143(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR2153(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR2321(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR2322(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR2323(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR2324(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR2327(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR2331(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR2507(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR2508(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR2515(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR2517(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR2519(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR4010(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseR4020(std::shared_ptr<Message> message);
    static nlohmann::ordered_json parseMMxxx(std::shared_ptr<Message> message);
};

} // namespace Backend
