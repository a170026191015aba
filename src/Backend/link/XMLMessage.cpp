/*
 * Builds the outgoing XML document from Message's header fields, the destination ids and the
 * multiInfo items, and prints it as the whole body of a request. toXML rebuilds the document on
 * every call, so each call to serialize, toString or toXMLStr stamps its own sendDate. Receiving
 * parses no XML: deserialize keeps only a short prefix of the body under the fixed code MMxxx.
 */
#include "XMLMessage.h"

#include "DateTime.h"
#include "String.h"

#include <cstdint>

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

namespace Backend
{

namespace
{

// An item value as element text, by its JSON type; containers and null leave the element empty.
void setValue(XMLElement* element, const nlohmann::json& value)
{
    switch (value.type())
    {
    case nlohmann::json::value_t::string:
        element->SetText(value.get_ref<const std::string&>().c_str());
        break;
    case nlohmann::json::value_t::boolean:
        element->SetText(value.get<bool>());
        break;
    case nlohmann::json::value_t::number_integer:
        element->SetText(static_cast<int>(static_cast<uint32_t>(value.get<int64_t>())));
        break;
    case nlohmann::json::value_t::number_unsigned:
        element->SetText(static_cast<unsigned>(value.get<uint64_t>()));
        break;
    case nlohmann::json::value_t::number_float:
        element->SetText(static_cast<float>(value.get<double>()));
        break;
    default:
        break;
    }
}

} // namespace

// A message built with no arguments is a request.
XMLMessage::XMLMessage() : XMLMessage(XmlRequest) {}

XMLMessage::XMLMessage(Type type) : Message(type) {}

XMLMessage::~XMLMessage() = default;

Buffer XMLMessage::serialize() const
{
    Buffer body;
    body.pushStr(toXMLStr(), 0);
    return body;
}

void XMLMessage::deserialize(const Buffer& body)
{
    // The fixed code lets the parser's layout table find the 14-wide timestamp layout for any XML
    // reply; the rest of the body is not read.
    setId("MMxxx");
    setVer("1");
    setRev("0");
    payload().pushStr(body.popStr(14, ""), 0);
}

std::string XMLMessage::toString() const
{
    if (type() == XmlResponse)
        return id();
    return id() + "\n" + toXMLStr();
}

std::shared_ptr<XMLDocument> XMLMessage::toXML() const
{
    // The shared_ptr owns the document, which owns every element made from it, so those elements
    // are freed with it.
    auto doc = std::make_shared<XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
    doc->InsertEndChild(doc->NewDeclaration("xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\""));
    doc->InsertEndChild(createRoot(*doc));
    return doc;
}

std::string XMLMessage::toXMLStr() const
{
    tinyxml2::XMLPrinter printer;
    toXML()->Print(&printer);
    return printer.CStr();
}

XMLElement* XMLMessage::createRoot(XMLDocument& doc) const
{
    // Children are added with InsertEndChild, so this call order is the order in the document.
    XMLElement* root = create(doc, "AFC");
    insertHeader(root);
    insertDestination(root);
    insertMultiInfo(root);
    return root;
}

void XMLMessage::insertHeader(XMLElement* root) const
{
    XMLElement* header = insert(root, "Header");
    insert(header, "messageId")->SetText(id().c_str());
    insert(header, "messageVersion")->SetText(ver().c_str());
    insert(header, "messageRevision")->SetText(rev().c_str());
    insert(header, "encryptionCode")->SetText("0");
    insert(header, "crcCheckCode")->SetText("0");
    insert(header, "sendDate")->SetText(DateTime::currentDateTime().toString("%Y%m%d%H%M%S").c_str());
    insert(header, "creatDeviceId")->SetText(m_deviceId.c_str());
    // A null multiInfo has size 0, which gives totDataCnt 0 and an empty MultiInfo element.
    insert(header, "totDataCnt")->SetText(static_cast<unsigned>(m_multiInfo.size()));
}

void XMLMessage::insertDestination(XMLNode* node) const
{
    XMLElement* destination = insert(node, "Destination");
    insert(destination, "agencyId")->SetText(m_agencyId.c_str());
    insert(destination, "stationId")->SetText(m_stationId.c_str());
    insert(destination, "deviceId")->SetText(m_deviceId.c_str());
}

void XMLMessage::insertMultiInfo(XMLElement* root) const
{
    XMLElement* multiInfo = insert(root, "MultiInfo");
    // The MultiInfo element is written even when there are no items.
    if (!m_multiInfo.is_array())
        return;
    for (const nlohmann::json& item : m_multiInfo)
    {
        // Each Info is filled while detached and appended once complete; an object's keys are
        // unique, so insert makes a new element for each member.
        XMLElement* info = create(*root->GetDocument(), "Info");
        for (const auto& member : item.items())
            setValue(insert(info, member.key().c_str()), member.value());
        multiInfo->InsertEndChild(info);
    }
}

XMLElement* XMLMessage::create(XMLDocument& doc, const char* name)
{
    return doc.NewElement(name);
}

XMLElement* XMLMessage::insert(XMLNode* parent, const char* name)
{
    // Because an existing child is reused, a second insert of the same name returns the first
    // element, so text set through it overwrites the old text instead of adding a duplicate.
    XMLElement* element = parent->FirstChildElement(name);
    if (element == nullptr)
        element = parent->InsertEndChild(parent->GetDocument()->NewElement(name))->ToElement();
    return element;
}

} // namespace Backend
