/*
 * Checks the XML messages built by XMLMessage against a real parser. Requests come from
 * deviceEvent and are turned into text by toXMLStr. That text is parsed back with tinyxml2, so
 * element order, text and escaping are checked as a reader sees them. The items of multiInfo
 * become Info elements named by each item's keys, with text that follows each value's JSON type.
 * serialize puts the document alone in the body, and deserialize of a reply keeps at most its
 * first fourteen bytes under the fixed id MMxxx.
 */
#include "XMLMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <tinyxml2.h>
#include <vector>

namespace
{

using Backend::Message;
using Backend::XMLMessage;
using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

// Shared request: its device id appears both as the Destination deviceId and as creatDeviceId in
// the Header.
XMLMessage deviceEvent()
{
    XMLMessage message;
    message.setId("MM604");
    message.setVer("1");
    message.setRev("0");
    message.setAgencyId("001");
    message.setStationId("00042");
    message.setDeviceId("TVM-7");
    return message;
}

std::vector<std::string> childNames(const XMLElement* parent)
{
    std::vector<std::string> names;
    // Element children only, in document order, so the order checks see what a reader would.
    for (const XMLElement* e = parent->FirstChildElement(); e != nullptr; e = e->NextSiblingElement())
        names.push_back(e->Name());
    return names;
}

std::string textOf(const XMLElement* element)
{
    // GetText gives null for an element without text; mapping that to "" lets such elements
    // compare as empty strings.
    return element->GetText() == nullptr ? "" : element->GetText();
}

TEST(XMLMessageTest, DocumentHasTheDeclarationAndTheElementsInOrder)
{
    XMLMessage message = deviceEvent();
    // Keys are given out of order, stationId first, to show that the Info children come out
    // sorted.
    message.multiInfo().push_back({{"stationId", "00042"}, {"eventCd", "E1"}, {"deviceClassCd", "3"}});
    const std::string text = message.toXMLStr();
    // rfind at position 0 tests that the text begins with the declaration.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>", 0), 0u) << text;

    XMLDocument doc;
    ASSERT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
    const XMLElement* root = doc.RootElement();
    EXPECT_STREQ(root->Name(), "AFC");
    EXPECT_EQ(childNames(root), (std::vector<std::string>{"Header", "Destination", "MultiInfo"}));

    const XMLElement* header = root->FirstChildElement("Header");
    EXPECT_EQ(childNames(header),
              (std::vector<std::string>{"messageId", "messageVersion", "messageRevision", "encryptionCode",
                                        "crcCheckCode", "sendDate", "creatDeviceId", "totDataCnt"}));
    EXPECT_EQ(textOf(header->FirstChildElement("messageId")), "MM604");
    EXPECT_EQ(textOf(header->FirstChildElement("messageVersion")), "1");
    EXPECT_EQ(textOf(header->FirstChildElement("messageRevision")), "0");
    // Encryption and CRC codes are written as 0 for this message.
    EXPECT_EQ(textOf(header->FirstChildElement("encryptionCode")), "0");
    EXPECT_EQ(textOf(header->FirstChildElement("crcCheckCode")), "0");
    // sendDate depends on the clock, so only its shape is checked: fourteen digits.
    const std::string sendDate = textOf(header->FirstChildElement("sendDate"));
    EXPECT_EQ(sendDate.size(), 14u);
    EXPECT_EQ(sendDate.find_first_not_of("0123456789"), std::string::npos) << sendDate;
    EXPECT_EQ(textOf(header->FirstChildElement("creatDeviceId")), "TVM-7");
    // totDataCnt counts the items: one here.
    EXPECT_EQ(textOf(header->FirstChildElement("totDataCnt")), "1");

    const XMLElement* destination = root->FirstChildElement("Destination");
    EXPECT_EQ(childNames(destination), (std::vector<std::string>{"agencyId", "stationId", "deviceId"}));
    EXPECT_EQ(textOf(destination->FirstChildElement("agencyId")), "001");
    EXPECT_EQ(textOf(destination->FirstChildElement("stationId")), "00042");
    EXPECT_EQ(textOf(destination->FirstChildElement("deviceId")), "TVM-7");

    const XMLElement* info = root->FirstChildElement("MultiInfo")->FirstChildElement("Info");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(childNames(info), (std::vector<std::string>{"deviceClassCd", "eventCd", "stationId"}))
        << "members in ascending key order";
    EXPECT_EQ(info->NextSiblingElement(), nullptr);
    // A four-space indent before Header shows the document is written indented, not on one line.
    EXPECT_NE(text.find("\n    <Header>"), std::string::npos) << "indented form";
}

TEST(XMLMessageTest, ItemValuesBecomeTextByTheirJsonType)
{
    struct Case
    {
        const char* name;
        nlohmann::json value;
        const char* text;
    };
    // Signed integers keep only their low 32 bits: -4294967297 is -(2^32 + 1), whose low 32 bits
    // read as -1. Likewise the unsigned 2^32 becomes 0, while 4294967295 still fits. The double
    // comes out as 3.1415927, and null, objects and arrays give empty text.
    const Case cases[] = {
        {"string", "abc", "abc"},
        {"true", true, "true"},
        {"false", false, "false"},
        {"negative", -5, "-5"},
        {"signed low 32 bits", nlohmann::json(static_cast<int64_t>(-4294967297LL)), "-1"},
        {"unsigned", 4294967295u, "4294967295"},
        {"unsigned 2^32", nlohmann::json(static_cast<uint64_t>(4294967296ULL)), "0"},
        {"pi", 3.14159265358979, "3.1415927"},
        {"null", nullptr, ""},
        {"object", nlohmann::json{{"a", 1}}, ""},
        {"array", nlohmann::json::array({1, 2}), ""},
        {"escaped", "a<b & \"c\"", "a<b & \"c\""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        XMLMessage message = deviceEvent();
        message.multiInfo().push_back({{"value", c.value}});
        XMLDocument doc;
        ASSERT_EQ(doc.Parse(message.toXMLStr().c_str()), tinyxml2::XML_SUCCESS);
        const XMLElement* value = doc.RootElement()
                                      ->FirstChildElement("MultiInfo")
                                      ->FirstChildElement("Info")
                                      ->FirstChildElement("value");
        ASSERT_NE(value, nullptr);
        // The escaped case compares parsed text, so its reserved characters must survive the round
        // trip through entities.
        EXPECT_EQ(textOf(value), c.text);
        // No value, object or array included, is expanded into nested elements.
        EXPECT_EQ(value->FirstChildElement(), nullptr);
    }
}

TEST(XMLMessageTest, ReservedCharactersAreWrittenAsEntities)
{
    XMLMessage message = deviceEvent();
    message.setAgencyId("A&B<C>");
    const std::string text = message.toXMLStr();
    // Each &, < and > in a text becomes its entity.
    EXPECT_NE(text.find("<agencyId>A&amp;B&lt;C&gt;</agencyId>"), std::string::npos) << text;
}

TEST(XMLMessageTest, ItemsCountAndRepeatInOrder)
{
    // Without items the MultiInfo element is still written, empty, and totDataCnt reads 0.
    XMLMessage none = deviceEvent();
    XMLDocument empty;
    ASSERT_EQ(empty.Parse(none.toXMLStr().c_str()), tinyxml2::XML_SUCCESS);
    EXPECT_EQ(textOf(empty.RootElement()->FirstChildElement("Header")->FirstChildElement("totDataCnt")), "0");
    const XMLElement* multiInfo = empty.RootElement()->FirstChildElement("MultiInfo");
    ASSERT_NE(multiInfo, nullptr);
    EXPECT_EQ(multiInfo->FirstChildElement(), nullptr);

    XMLMessage three = deviceEvent();
    for (int i = 0; i < 3; ++i)
        three.multiInfo().push_back({{"seq", i}});
    XMLDocument doc;
    ASSERT_EQ(doc.Parse(three.toXMLStr().c_str()), tinyxml2::XML_SUCCESS);
    EXPECT_EQ(textOf(doc.RootElement()->FirstChildElement("Header")->FirstChildElement("totDataCnt")), "3");
    int expected = 0;
    // Info elements follow the order the items were pushed: seq 0, 1, 2.
    for (const XMLElement* info =
             doc.RootElement()->FirstChildElement("MultiInfo")->FirstChildElement("Info");
         info != nullptr; info = info->NextSiblingElement("Info"))
        EXPECT_EQ(textOf(info->FirstChildElement("seq")), std::to_string(expected++));
    EXPECT_EQ(expected, 3);
}

TEST(XMLMessageTest, BodyIsTheDocumentAlone)
{
    XMLMessage message = deviceEvent();
    // The body holds only the document text, starting with the declaration, with no binary frame
    // around it.
    const Buffer body = message.serialize();
    const std::string text(body.data().begin(), body.data().end());
    EXPECT_EQ(text.rfind("<?xml", 0), 0u);
    EXPECT_NE(text.find("<messageId>MM604</messageId>"), std::string::npos);
    EXPECT_EQ(message.type(), Message::XmlRequest);
    // toString gives the id, a newline, then the document.
    EXPECT_EQ(message.toString().rfind("MM604\n<?xml", 0), 0u);
}

TEST(XMLMessageTest, RepliesKeepTheirFirstFourteenBytesAsMMxxx)
{
    struct Case
    {
        const char* name;
        std::string body;
        const char* payload;
    };
    // In the long case two blanks precede the digits and only twelve digits reach the payload, so
    // the fourteen bytes are counted from the very start of the body. Shorter bodies are kept
    // whole, and an empty one gives an empty payload.
    const Case cases[] = {
        {"long body", "  20240131102030<AFC><Header/></AFC>", "202401311020"},
        {"exact", "20240131102030", "20240131102030"},
        {"short", "2024", "2024"},
        {"empty", "", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        XMLMessage reply(Message::XmlResponse);
        reply.deserialize(Buffer(std::vector<unsigned char>(c.body.begin(), c.body.end())));
        // Whatever the body, the reply's id, version and revision are fixed and its check value is
        // 0.
        EXPECT_EQ(reply.id(), "MMxxx");
        EXPECT_EQ(reply.ver(), "1");
        EXPECT_EQ(reply.rev(), "0");
        EXPECT_EQ(std::string(reply.payload().data().begin(), reply.payload().data().end()), c.payload);
        EXPECT_EQ(reply.checksum(), 0);
        // A response's toString is the id alone.
        EXPECT_EQ(reply.toString(), "MMxxx");
    }
    XMLMessage alternative(Message::XmlAltResponse);
    alternative.deserialize(Buffer());
    // The alternative response type adds the document to toString even for an empty body.
    EXPECT_EQ(alternative.toString().rfind("MMxxx\n<?xml", 0), 0u);
}

} // namespace
