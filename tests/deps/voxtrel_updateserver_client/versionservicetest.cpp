// The version-service reply: wire layout of the schema, the parse result codes and the result record.
#include "UpdateMessage.pb.h"
#include "protobufhelper.h"
#include "versionservice.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using com::voxtrel::update::Versions;

// Builds the reply with the generated message classes, so these cases follow whatever encoding the
// schema produces.
std::string serialize(int licence, const std::vector<std::tuple<std::string, int, std::string>> &channels)
{
    Versions v;
    v.set_licenseagreementid(licence);
    for (const auto &[name, number, text] : channels) {
        auto *c = v.add_channels();
        c->set_name(name);
        c->set_version_number(number);
        c->set_version_string(text);
    }
    return v.SerializeAsString();
}

int parse(const std::string &bytes, VersionInfo &info)
{
    // parseVersions takes raw bytes and their count and fills info; as the cases below show, it
    // returns 0 on success, 1 for a null input and 2 for bytes it cannot read as the message.
    return parseVersions(reinterpret_cast<const unsigned char *>(bytes.data()), unsigned(bytes.size()), info);
}

// A Channel written by hand: field 1 name, 2 version_number (varint), 3 version_string.
std::string channelBytes(const std::string &name, unsigned char number, const std::string &text, bool withText = true)
{
    std::string c;
    // Each tag byte is the field number shifted left three bits plus the wire type: 0x0a is field
    // 1 length-delimited, 0x10 is field 2 varint, 0x1a is field 3 length-delimited.
    c += '\x0a';
    // Lengths and the number go out as one byte each, so these helpers only cover names, texts and
    // numbers below 128.
    c += char(name.size());
    c += name;
    c += '\x10';
    c += char(number);
    if (withText) {
        c += '\x1a';
        c += char(text.size());
        c += text;
    }
    return c;
}

std::string versionsBytes(unsigned char licence, const std::vector<std::string> &channels)
{
    std::string v;
    // 0x08 is field 1 as a varint holding the licence id, and 0x12 puts each channel in field 2,
    // length-delimited.
    v += '\x08';
    v += char(licence);
    for (const auto &c : channels) {
        v += '\x12';
        v += char(c.size());
        v += c;
    }
    return v;
}

} // namespace

TEST(VersionService, StartupCheckAcceptsLinkedRuntime)
{
    initProtobuf(); // would end the process on a version mismatch
    SUCCEED();
}

TEST(VersionService, AddressIsPlainHttpWithServicePath)
{
    std::string url = "previous";
    getVersionServiceUrl(url);
    EXPECT_EQ(url.rfind("http://", 0), 0u);
    EXPECT_EQ(url.substr(url.size() - 11), "/vx3-client");
    EXPECT_EQ(url.find('?'), std::string::npos);
    EXPECT_EQ(url.find("//", 7), std::string::npos);
}

TEST(VersionService, HandWrittenWireBytesParse)
{
    // Independent of the generated code: checks field numbers and types of the schema.
    const std::string bytes = versionsBytes(42,
                                            {channelBytes("stable", 100, "1.0"), channelBytes("beta", 101, "1.1b")});
    VersionInfo info;
    ASSERT_EQ(parse(bytes, info), 0);
    EXPECT_EQ(info.licenseAgreementId, 42);
    EXPECT_EQ(info.channelNames, (std::vector<std::string>{"stable", "beta"}));
    EXPECT_EQ(info.versionNumber("stable"), 100);
    EXPECT_EQ(info.versionString("beta"), "1.1b");
}

TEST(VersionService, ResultCodesAndUnchangedRecord)
{
    struct Case
    {
        const char *what;
        std::string bytes;
        int result;
    };
    const std::string good = serialize(1, {{"stable", 3, "3"}});
    // "licence id missing" drops the 0x08 tag and its value with substr(2), and "length beyond the
    // data" announces a 127-byte channel followed by one byte; the unknown-field case adds field 4
    // as a varint inside the channel and field 5 as a length-delimited field at the top level.
    const Case cases[] = {
        {"empty input", std::string(), 2},
        {"licence id missing", versionsBytes(1, {channelBytes("beta", 2, "2")}).substr(2), 2},
        {"channel without version_string", versionsBytes(1, {channelBytes("beta", 2, "2", false)}), 2},
        {"truncated", good.substr(0, good.size() - 1), 2},
        {"garbage", std::string("\xff\xff\xff\xff\xff\xff", 6), 2},
        {"length beyond the data", std::string("\x08\x01\x12\x7f\x0a", 5), 2},
        {"unknown fields skipped",
         versionsBytes(1, {channelBytes("beta", 2, "2") + std::string("\x20\x05", 2)}) + std::string("\x2a\x02hi", 4),
         0},
        {"no channels", versionsBytes(9, {}), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VersionInfo info;
        info.licenseAgreementId = -7;
        EXPECT_EQ(parse(c.bytes, info), c.result);
        // On any failure the record keeps its earlier contents: the preset id -7 and empty lists.
        if (c.result != 0) {
            EXPECT_EQ(info.licenseAgreementId, -7);
            EXPECT_TRUE(info.channelNames.empty());
            EXPECT_TRUE(info.channelVersions.empty());
        }
    }

    VersionInfo info;
    info.licenseAgreementId = -7;
    // A null pointer with a nonzero length gives 1 rather than 2.
    EXPECT_EQ(parseVersions(nullptr, 10, info), 1);
    EXPECT_EQ(info.licenseAgreementId, -7);
}

TEST(VersionService, RepeatedNameKeepsFirstOccurrence)
{
    VersionInfo info;
    ASSERT_EQ(parse(serialize(5, {{"beta", 5, "five"}, {"stable", 4, "four"}, {"beta", 6, "six"}}), info), 0);
    // channelNames keeps every name in arrival order, duplicates included, while channelVersions
    // holds one entry per name, taken from its first occurrence.
    EXPECT_EQ(info.channelNames, (std::vector<std::string>{"beta", "stable", "beta"}));
    EXPECT_EQ(info.channelVersions.size(), 2u);
    EXPECT_EQ(info.versionNumber("beta"), 5);
    EXPECT_EQ(info.versionString("beta"), "five");
    // Names that are not present give 0 and an empty string.
    EXPECT_EQ(info.versionNumber("alpha"), 0);
    EXPECT_EQ(info.versionString("alpha"), "");
}

TEST(VersionService, NegativeAndLargeNumbersRoundTrip)
{
    VersionInfo info;
    // Negative values and the largest int32 come back unchanged through the generated serializer
    // and the parser.
    ASSERT_EQ(parse(serialize(-1, {{"stable", -5, ""}, {"alpha", 2147483647, "max"}}), info), 0);
    EXPECT_EQ(info.licenseAgreementId, -1);
    EXPECT_EQ(info.versionNumber("stable"), -5);
    EXPECT_EQ(info.versionNumber("alpha"), 2147483647);
}
