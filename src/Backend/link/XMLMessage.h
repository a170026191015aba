#pragma once

#include "Message.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tinyxml2.h>

namespace Backend
{

// A message whose body is an XML document instead of fixed-width fields.
//
// A request ("MM604", "MM685") is sent as the document text alone:
//   <AFC><Header>..</Header><Destination>..</Destination><MultiInfo><Info>..</Info>..</MultiInfo></AFC>
// with one Info element per item of multiInfo() and one child element per member of an item.
// A received XML reply keeps only the first 14 bytes of its body (trimmed) as its payload and
// always has the code "MMxxx", version "1" and revision "0".
class XMLMessage : public Message
{
public:
    XMLMessage();
    explicit XMLMessage(Type type);
    ~XMLMessage() override;

    Buffer serialize() const override;
    void deserialize(const Buffer& body) override;
    // The code alone for type XmlResponse; otherwise the code, a line feed and the document.
    std::string toString() const override;

    void setAgencyId(const std::string& agencyId) { m_agencyId = agencyId; }
    void setStationId(const std::string& stationId) { m_stationId = stationId; }
    void setDeviceId(const std::string& deviceId) { m_deviceId = deviceId; }
    const std::string& agencyId() const { return m_agencyId; }
    const std::string& stationId() const { return m_stationId; }
    const std::string& deviceId() const { return m_deviceId; }

    // The items: an array of objects, null until the first item is appended.
    nlohmann::json& multiInfo() { return m_multiInfo; }
    const nlohmann::json& multiInfo() const { return m_multiInfo; }

    std::shared_ptr<tinyxml2::XMLDocument> toXML() const;
    // The document printed in tinyxml2's indented form, declaration first.
    std::string toXMLStr() const;

    tinyxml2::XMLElement* createRoot(tinyxml2::XMLDocument& doc) const;
    void insertHeader(tinyxml2::XMLElement* root) const;
    void insertDestination(tinyxml2::XMLNode* node) const;
    void insertMultiInfo(tinyxml2::XMLElement* root) const;

    static tinyxml2::XMLElement* create(tinyxml2::XMLDocument& doc, const char* name);
    // The first child element of that name, made and appended when there is none.
    static tinyxml2::XMLElement* insert(tinyxml2::XMLNode* parent, const char* name);

private:
    std::string m_agencyId;
    std::string m_stationId;
    std::string m_deviceId;
    nlohmann::json m_multiInfo;
};

} // namespace Backend
