/*
 * Pins the binary frame of Message: a five-byte code, then version and revision, then a two-byte
 * payload length, the payload and a two-byte check value, so a body is always eleven bytes longer
 * than its payload. Requests are built by the local helper, serialized and read back with
 * deserialize. The tests also check that deserialize tolerates bad or short input and that
 * payloads past 65,535 bytes are refused. Further cases cover a subclass supplying its own payload
 * through serializeWith, and sensitive ranges surviving a copy.
 */
#include "Message.h"

#include "String.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace
{

using Backend::Message;

// Spaces are dropped so tests can group hex bytes for reading.
std::vector<unsigned char> bytes(std::string hex)
{
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    return String::fromHex(hex);
}

// Every request shares version "1" and revision "0", so only the code and payload vary between
// cases.
Message request(const std::string& code, const std::vector<unsigned char>& payload = {})
{
    return Message(Message::BinaryRequest, code, "1", "0", Buffer(payload));
}

// A default Message is a BinaryRequest with no id, payload or check value; the type constants are
// pinned to their numbers.
TEST(MessageTest, ConstructorsSetTypeAndLeaveTheRestEmpty)
{
    const Message plain;
    EXPECT_EQ(plain.type(), Message::BinaryRequest);
    EXPECT_EQ(plain.id(), "");
    EXPECT_EQ(plain.payload().size(), 0u);
    EXPECT_EQ(plain.checksum(), 0);
    EXPECT_EQ(Message(Message::XmlAltResponse).type(), 2201);
    EXPECT_EQ(Message::BinaryResponse, 1012);
    EXPECT_EQ(Message::XmlRequest, 3083);
    EXPECT_EQ(Message::XmlResponse, 3084);
}

TEST(MessageTest, BodiesAreSerializedByteForByte)
{
    struct Case
    {
        const char* name;
        Message message;
        const char* body;
    };
    // Only the listed prefix of each body is compared. The first case spells out the whole body,
    // check value included; the others stop before it and leave it to the CRC check in the loop.
    const Case cases[] = {
        {"empty payload", request("R0005"), "5230303035313000004ADC"},
        {"short code blank-padded", request("R01"), "5230312020313000"},
        {"long code cut", request("R00051"), "523030303531300000"},
        {"payload", request("R0038", bytes("41 42 43")), "5230303338313000034142 43"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Buffer body = c.message.serialize();
        std::string expected = c.body;
        expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
        EXPECT_EQ(String::toHex(body.data()).substr(0, expected.size()), expected);
        // Eleven bytes of framing: the three-byte payload case gives a 14-byte body.
        EXPECT_EQ(body.size(), c.message.payload().size() + 11);
        // The check value closes the body: CRC-16/XMODEM of what precedes it, bytes raised to 0x20.
        const Buffer head(std::vector<unsigned char>(body.data().begin(), body.data().end() - 2));
        EXPECT_EQ(body.readInt(static_cast<int>(body.size()) - 2, 2), head.crc16_xmodem(0));
    }
}

TEST(MessageTest, DeserializeReadsWhatSerializeWrote)
{
    const Message sent = request("R2038", bytes("00 01 02 03 FF"));
    Message received(Message::BinaryResponse);
    // deserialize fills id, version, revision, payload and check value but not the type, which
    // stays what the receiver was built with.
    received.deserialize(sent.serialize());
    EXPECT_EQ(received.type(), Message::BinaryResponse) << "deserialize keeps the type";
    EXPECT_EQ(received.id(), "R2038");
    EXPECT_EQ(received.ver(), "1");
    EXPECT_EQ(received.rev(), "0");
    EXPECT_EQ(received.payload().data(), bytes("00 01 02 03 FF"));
    // remaining() equals the size, so the payload's read position starts at zero.
    EXPECT_EQ(received.payload().remaining(), 5u);
    // The payload starts at offset 9, so a five-byte payload puts the check value at 9 + 5 = 14.
    EXPECT_EQ(received.checksum(), sent.serialize().readInt(14, 2));
    EXPECT_EQ(received.toString(), "R2038 (ver: 1, rev: 0)");
}

TEST(MessageTest, DeserializeAcceptsAWrongCheckValueAndShortBodies)
{
    Message wrong;
    // The check value is stored as read and not verified against the body.
    wrong.deserialize(Buffer(bytes("5230303035313000001234")));
    EXPECT_EQ(wrong.id(), "R0005");
    EXPECT_EQ(wrong.checksum(), 0x1234);

    Message tiny;
    // Three bytes fill only part of the code; the missing fields stay empty or zero instead of
    // throwing.
    tiny.deserialize(Buffer(bytes("52 30 30")));
    EXPECT_EQ(tiny.id(), "R00");
    EXPECT_EQ(tiny.ver(), "");
    EXPECT_EQ(tiny.payload().size(), 0u);
    EXPECT_EQ(tiny.checksum(), 0);

    Message longLength;
    // The length field asks for 16 bytes but only two follow. The payload takes what is there,
    // leaving no bytes for the check value, which stays 0.
    longLength.deserialize(Buffer(bytes("52 32 30 31 36 31 30 00 10 AA BB")));
    EXPECT_EQ(longLength.payload().data(), bytes("AA BB"));
    EXPECT_EQ(longLength.checksum(), 0);
}

TEST(MessageTest, PayloadOverSixtyFourKibibytesIsRefused)
{
    // 65,535 is the largest count a two-byte length field holds; one more throws length_error.
    EXPECT_NO_THROW(request("R0016", std::vector<unsigned char>(65535, 1)).serialize());
    const Message tooLong = request("R0016", std::vector<unsigned char>(65536, 1));
    EXPECT_THROW(tooLong.serialize(), std::length_error);
}

// A message that keeps its fields as members and builds its payload when serialized.
class MemberMessage : public Message
{
public:
    MemberMessage() : Message(BinaryRequest, "R0016", "1", "0", Buffer()) {}
    std::string account;
    // Builds the payload from the member on each call, so the Message payload member stays empty
    // and no earlier call's account carries over.
    Buffer serialize() const override
    {
        Buffer fields;
        fields.pushStr(account, 10);
        return serializeWith(fields);
    }
};

TEST(MessageTest, DerivedMessagesSerializeAPayloadOfTheirOwn)
{
    MemberMessage message;
    message.account = "ACC1";
    message.serialize();
    message.account = "ACC2";
    const Buffer body = message.serialize();
    // The account is padded to ten bytes at offset 9, giving a body of 10 + 11 = 21.
    EXPECT_EQ(body.readStr(9, 10, ""), "ACC2");
    EXPECT_EQ(body.size(), 21u);
    EXPECT_EQ(message.payload().size(), 0u) << "the payload member stays untouched";

    Message reread;
    reread.deserialize(body);
    EXPECT_EQ(reread.payload().readStr(0, 10, ""), "ACC2");
}

TEST(MessageTest, SensitiveRangesAreKeptForTheConnection)
{
    Message message = request("R0040");
    // A zero-length range is dropped, so three calls keep two ranges.
    message.addSensitiveRange(18, 8);
    message.addSensitiveRange(30, 0);
    message.addSensitiveRange(40, 80);
    ASSERT_EQ(message.sensitiveRanges().size(), 2u);
    EXPECT_EQ(message.sensitiveRanges()[0].offset, 18u);
    EXPECT_EQ(message.sensitiveRanges()[1].length, 80u);
    const Message copy = message;
    EXPECT_EQ(copy.sensitiveRanges().size(), 2u);
    message.clearSensitiveRanges();
    EXPECT_TRUE(message.sensitiveRanges().empty());
}

} // namespace
