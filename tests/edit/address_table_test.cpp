// The two table formats over their bytes. The Cheat Engine tables here and
// in tables/ are written for these tests in the form public tables have
// (found with the find_string ids 7697874187, 7427895291, 7102212879,
// 7623200738, 10163883591, 27742551928, 14069892443, 35408890054 and
// 22639632796) and in the form its wiki gives addresses (CEAddressString).
#include "edit/address_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/address_expression.h"
#include "tests/edit/table_entry_printer.h"
#include "tests/support/files.h"

namespace kova::edit {
namespace {

using namespace std::string_literals;

constexpr NumberType B1 = NumberType::Byte1, B2 = NumberType::Byte2, B4 = NumberType::Byte4,
                     B8 = NumberType::Byte8, F = NumberType::Float, D = NumberType::Double;

NumberFormat Signed(NumberType type) {
    return {type, false, false};
}
NumberFormat Unsigned(NumberType type) {
    return {type, true, false};
}
NumberFormat BigEndian(NumberType type, bool isUnsigned = false) {
    return {type, isUnsigned, true};
}

std::string Fixture(const std::string& name) {
    const std::vector<std::uint8_t> bytes =
        test::ReadFile(std::filesystem::path(KOVA_TABLE_FIXTURES) / name);
    return std::string(bytes.begin(), bytes.end());
}

// Entries of every kind, their addresses written as FormatAddressExpression
// writes them, so that a Cheat Engine table gives back the same text.
const std::vector<TableEntry> kEveryKind = {
    {"Gold", "nethack+2F3A8", Signed(B4), ">= 100"},
    {"Lives", "ninvaders+5230", Unsigned(B1), "3"},
    {"Score", "55D0C0A01230", Unsigned(B8), ""},
    {"Seed", "[DEADBEEF]", Signed(B8), "-1"},
    {"Speed", "[[game.exe+1A2B0]+18]+40", Signed(F), "<= 2.5"},
    {"Altitude", "[\"ld-linux-x86-64.so.2\"+3F0]-10", Signed(D), ""},
    {"Ammo", "Game.EXE-10", BigEndian(B2), "-300"},
    {"Energy", "\"abc\"+8", BigEndian(B2, true), "65535"},
    {"Mana", "emu.bin+C000", BigEndian(B4), ""},
    {"Ticks", "[1451C2478]-8000000000000000", BigEndian(B8, true), ""},
    {"Zoom", "[[\"Kova Demo.exe\"-8]+7FFFFFFFFFFFFFFF]", BigEndian(F), "1.5"},
    {"Drift", "emu.bin+C010", BigEndian(D), ">= -0.25"},
    {"ゴールド «Ünïcode» 💰", "[[[[mono.dll+296BC8]+20]+330]]+E8", Unsigned(B2), ""},
    {"", "ゲーム.exe+4", Signed(B4), ""},
    {"Tom & \"Jerry\" <3 \\ / ' ", "m+1", Signed(B4), ""},
    {" tab\tline\nreturn\r\n end ", "[m]", Signed(B1), ""},
    {"Group / Member", "0000000000AB", Signed(B2), ""},
    {"\uFEFFmarked as UTF-8", "m+2", Signed(B2), ""},
};

TEST(TableFormatOf, ChoosesCheatEngineForANameEndingInCtOfAnyCase) {
    const struct {
        const char* path;
        TableFormat format;
    } cases[] = {
        {"game.CT", TableFormat::CheatEngine}, {"/tables/game.ct", TableFormat::CheatEngine},
        {"game.cT", TableFormat::CheatEngine}, {".CT", TableFormat::CheatEngine},
        {"game.kovalist", TableFormat::Kova},  {"game.CT.bak", TableFormat::Kova},
        {"gameCT", TableFormat::Kova},         {"tables.CT/game", TableFormat::Kova},
        {"game.json", TableFormat::Kova},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TableFormatOf(c.path), c.format) << c.path;
    }
}

TEST(KovaTable, EveryKindOfEntryReadsBackAsWritten) {
    for (const std::vector<TableEntry>& entries : {kEveryKind, std::vector<TableEntry>{}}) {
        const TableRead read = ParseAddressTable(FormatKovaTable(entries));
        EXPECT_TRUE(read.valid);
        EXPECT_EQ(read.entries, entries);
        EXPECT_EQ(read.skipped, 0u);
    }
    // Addresses keep the text they were typed with.
    const std::vector<TableEntry> typed = {{"Typed", " [ game.exe + 0x10 ] - 8", Signed(B4), ""}};
    EXPECT_EQ(ParseAddressTable(FormatKovaTable(typed)).entries, typed);
}

TEST(KovaTable, ReadsTheDocumentWithTheFieldsItMayLeaveOut) {
    const std::string document = "\xEF\xBB\xBF\n" + R"({
      "format": "kova-address-list",
      "version": 1,
      "entries": [
        {"description": "Gold", "address": "nethack+2F3A8", "type": "4 Bytes",
         "unsigned": false, "bigEndian": false, "hold": ">= 100"},
        {"description": "Lives", "address": "ninvaders+5230", "type": "1 Byte"},
        {"description": "Flag", "address": "1000", "type": "1 Byte", "bigEndian": true,
         "unsigned": true, "note": "kept by a later build"},
        {"description": "Rate", "address": "2000", "type": "Double", "unsigned": true,
         "bigEndian": true, "hold": ""}
      ]
    })"s;
    const TableRead read = ParseAddressTable(document);
    EXPECT_TRUE(read.valid);
    EXPECT_EQ(read.entries, (std::vector<TableEntry>{
                                {"Gold", "nethack+2F3A8", Signed(B4), ">= 100"},
                                {"Lives", "ninvaders+5230", Signed(B1), ""},
                                // A byte has no byte order, a float its own sign.
                                {"Flag", "1000", Unsigned(B1), ""},
                                {"Rate", "2000", BigEndian(D), ""},
                            }));
}

TEST(KovaTable, RefusesAnythingButAWholeDocumentOfVersionOne) {
    const std::string entry =
        R"({"description": "Gold", "address": "nethack+2F3A8", "type": "4 Bytes"})";
    auto document = [](const std::string& entries,
                       const std::string& head = R"("format": "kova-address-list", "version": 1)") {
        return "{" + head + ", \"entries\": [" + entries + "]}";
    };
    auto withField = [](const std::string& field) {
        return R"({"description": "Gold", "address": "nethack+2F3A8", "type": "4 Bytes", )" +
               field + "}";
    };
    ASSERT_TRUE(ParseAddressTable(document(entry)).valid);
    const std::string refused[] = {
        "",
        " \n ",
        "kova",
        "{",
        document(entry) + "}",
        document(entry + ","),
        "[" + document(entry) + "]",
        R"({"format": "kova-address-list", "version": 1})",
        R"({"format": "kova-address-list", "version": 1, "entries": {}})",
        document(entry, R"("format": "kova-address-list")"),
        document(entry, R"("version": 1)"),
        document(entry, R"("format": "cheat-table", "version": 1)"),
        document(entry, R"("format": "kova-address-list", "version": 2)"),
        document(entry, R"("format": "kova-address-list", "version": 1.5)"),
        document(entry, R"("format": "kova-address-list", "version": 0)"),
        document(entry, R"("format": "kova-address-list", "version": "1")"),
        document(entry, R"("format": ["kova-address-list"], "version": 1)"),
        document(entry + ", 7"),
        document(entry + ", null"),
        document(R"({"address": "nethack+2F3A8", "type": "4 Bytes"})"),
        document(R"({"description": "Gold", "type": "4 Bytes"})"),
        document(R"({"description": "Gold", "address": "nethack+2F3A8"})"),
        document(R"({"description": 7, "address": "nethack+2F3A8", "type": "4 Bytes"})"),
        document(R"({"description": "Gold", "address": 4096, "type": "4 Bytes"})"),
        document(R"({"description": "Gold", "address": "nethack+2F3A8", "type": 4})"),
        document(R"({"description": "Gold", "address": "nethack+2F3A8", "type": "3 Bytes"})"),
        document(R"({"description": "Gold", "address": "nethack+2F3A8", "type": "4 bytes"})"),
        document(R"({"description": "Gold", "address": "nethack+2F3A8", "type": "Byte"})"),
        document(R"({"description": "Gold", "address": "nethack+", "type": "4 Bytes"})"),
        document(R"({"description": "Gold", "address": "ld-linux.so", "type": "4 Bytes"})"),
        document(withField(R"("unsigned": "yes")")),
        document(withField(R"("unsigned": 1)")),
        document(withField(R"("bigEndian": null)")),
        document(withField(R"("hold": 100)")),
        document(withField(R"("hold": ">= ")")),
        document(withField(R"("hold": "1.5")")),
        document(withField(R"("hold": "1..5")")),
        document(R"({"description": "Lives", "address": "m", "type": "1 Byte", "hold": "300"})"),
        // Ill-formed UTF-8 in a string.
        document(R"({"description": "Gold)"s + "\xC3\x28" +
                 R"(", "address": "m", "type": "4 Bytes"})"),
        // Nesting far beyond the parser's limit.
        document(entry + ", " + std::string(100000, '[') + std::string(100000, ']')),
        std::string(100000, '['),
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text.substr(0, 200));
        const TableRead read = ParseAddressTable(text);
        EXPECT_FALSE(read.valid);
        EXPECT_TRUE(read.entries.empty());
        EXPECT_EQ(read.skipped, 0u);
    }
}

TEST(CheatTable, ReadsTheValueEntriesOfATableInThePublicForm) {
    const TableRead read = ParseAddressTable(Fixture("public_form.CT"));
    EXPECT_TRUE(read.valid);
    EXPECT_EQ(
        read.entries,
        (std::vector<TableEntry>{
            {"Auto - Player / HP", "[player_stats]", Unsigned(B4), ""},
            {"Auto - Player / MP", "[player_stats]+10", Signed(B4), ""},
            {"Left Overs / Inventory / Potions / Red", "kova_demo.exe+2D89B0", Signed(B1), ""},
            {"Left Overs / Inventory / Gold", "kova_demo.exe+251E00", Unsigned(B2), ""},
            {"Left Overs / Max HP", "0000006D89A0", Signed(B4), ""},
            {"Player", "\"Kova Demo.exe\"+30000", Signed(B8), ""},
            {"Player / Level", "\"Kova Demo.exe\"+30010", Signed(B1), ""},
            // The first offset in the file is the last one applied.
            {"Camera X", "[[[[mono.dll+296BC8]+20]+330]]+E8", Signed(F), ""},
            {"Party size", "[[[1451C2478]+258]-10]+6574", Unsigned(B4), ""},
            {"Distance", "0001419856F0", Signed(D), ""},
            {"Timer", "[kova_demo.exe+19856EC]-8", Unsigned(B8), ""},
            {"Item #1", "00008034A1C0", BigEndian(B2, true), ""},
            {"Item #2", "00008034A1C4", BigEndian(B4), ""},
            {"Speed", "00008034A1C8", BigEndian(F), ""},
        }));
    // Both scripts, the three-byte custom type, the string, the byte array,
    // the bits and the entry without an address.
    EXPECT_EQ(read.skipped, 8u);
}

// One table around the given <CheatEntries> body.
std::string CheatTable(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CheatTable>\n<CheatEntries>\n" + entries +
           "</CheatEntries>\n</CheatTable>\n";
}

std::string ValueEntry(const std::string& description, const std::string& address,
                       const std::string& more = "") {
    return "<CheatEntry><Description>" + description +
           "</Description><VariableType>4 Bytes</VariableType><Address>" + address + "</Address>" +
           more + "</CheatEntry>\n";
}

std::string Nested(const std::string& open, std::size_t times, const std::string& inner,
                   const std::string& close) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += open;
    }
    text += inner;
    for (std::size_t i = 0; i < times; ++i) {
        text += close;
    }
    return text;
}

TEST(CheatTable, ReadsDescriptionsOffsetsAndGroupsAsTablesWriteThem) {
    const std::string group =
        "<CheatEntry><Description>\"G\"</Description><GroupHeader>1</GroupHeader><CheatEntries>";
    const std::string groupEnd = "</CheatEntries></CheatEntry>";
    const struct {
        const char* name;
        std::string table;
        std::vector<TableEntry> entries;
        std::size_t skipped;
    } cases[] = {
        {"an empty table", "<CheatTable/>", {}, 0},
        {"entries without quotes",
         CheatTable(ValueEntry("Health", "1000")),
         {{"Health", "000000001000", Signed(B4), ""}},
         0},
        {"one pair of quotes stripped",
         CheatTable(ValueEntry("\"\"Boss\"\"", "m") + ValueEntry("\"", "m") +
                    ValueEntry("\"\"", "m") + ValueEntry("", "m")),
         {{"\"Boss\"", "m", Signed(B4), ""},
          {"\"", "m", Signed(B4), ""},
          {"", "m", Signed(B4), ""},
          {"", "m", Signed(B4), ""}},
         0},
        {"the predefined entities and character references",
         CheatTable(ValueEntry("&quot;Tom &amp; Jerry &lt;&gt; &apos;&#x263A;&#13;&quot;", "m")),
         {{"Tom & Jerry <> '\u263A\r", "m", Signed(B4), ""}},
         0},
        {"blanks around the address and offsets",
         CheatTable(
             ValueEntry("P", "\n  game.exe + 10 \n",
                        "<Offsets><Offset> 8 </Offset><Offset>\n+0X1c\n</Offset></Offsets>")),
         {{"P", "[[game.exe+10]+1C]+8", Signed(B4), ""}},
         0},
        {"offsets before the address, and none",
         CheatTable("<CheatEntry><Description>P</Description><Offsets><Offset>4</Offset></Offsets>"
                    "<VariableType>Float</VariableType><Address>m</Address></CheatEntry>" +
                    ValueEntry("Q", "m", "<Offsets/>")),
         {{"P", "[m]+4", Signed(F), ""}, {"Q", "m", Signed(B4), ""}},
         0},
        {"a pointer's base is no plain number",
         CheatTable(ValueEntry("P", "1000", "<Offsets><Offset>0</Offset></Offsets>")),
         {{"P", "[1000]", Signed(B4), ""}},
         0},
        {"offsets on top of a bracketed address",
         CheatTable(ValueEntry("P", "[[base]+30]",
                               "<Offsets><Offset>13C</Offset><Offset>-2D0</Offset></Offsets>")),
         {{"P", "[[[[base]+30]]-2D0]+13C", Signed(B4), ""}},
         0},
        {"groups without a name or a flag",
         CheatTable("<CheatEntry><Description>\"\"</Description><GroupHeader>1</GroupHeader>"
                    "<CheatEntries>" +
                    ValueEntry("A", "m") +
                    "</CheatEntries></CheatEntry><CheatEntry><Description>\"Box\"</Description>"
                    "<CheatEntries>" +
                    ValueEntry("B", "m") + "</CheatEntries></CheatEntry>"),
         {{"A", "m", Signed(B4), ""}, {"Box / B", "m", Signed(B4), ""}},
         0},
        {"a description after the members",
         CheatTable("<CheatEntry><GroupHeader>1</GroupHeader><CheatEntries>" +
                    ValueEntry("B", "m") +
                    "</CheatEntries><Description>\"Late\"</Description></CheatEntry>"),
         {{"Late / B", "m", Signed(B4), ""}},
         0},
        {"a group with a type and an address is still a group",
         CheatTable("<CheatEntry><Description>G</Description><GroupHeader>1</GroupHeader>"
                    "<VariableType>4 Bytes</VariableType><Address>m</Address></CheatEntry>"),
         {},
         0},
        {"a script with members, and a script holding a script",
         CheatTable("<CheatEntry><Description>\"S\"</Description><VariableType>Auto Assembler "
                    "Script</VariableType><AssemblerScript>[ENABLE]</AssemblerScript>"
                    "<CheatEntries><CheatEntry><Description>\"T\"</Description><VariableType>"
                    "Auto Assembler Script</VariableType><CheatEntries>" +
                    ValueEntry("V", "m") +
                    "</CheatEntries></CheatEntry></CheatEntries></CheatEntry>"),
         {{"S / T / V", "m", Signed(B4), ""}},
         2},
        {"floats carry their own sign",
         CheatTable("<CheatEntry><Description>F</Description><ShowAsSigned>0</ShowAsSigned>"
                    "<VariableType>Double</VariableType><Address>m</Address></CheatEntry>"),
         {{"F", "m", Signed(D), ""}},
         0},
        {"custom types: big-endian ones read, others counted",
         CheatTable(
             "<CheatEntry><Description>A</Description><VariableType>Custom</VariableType>"
             "<CustomType>8 Byte Big Endian</CustomType><Address>m</Address></CheatEntry>"
             "<CheatEntry><Description>B</Description><VariableType>Custom</VariableType>"
             "<CustomType>Double Big Endian</CustomType><Address>m</Address></CheatEntry>"
             "<CheatEntry><Description>C</Description><VariableType>Custom</VariableType>"
             "<Address>m</Address></CheatEntry>"
             "<CheatEntry><Description>D</Description><VariableType>Custom</VariableType>"
             "<CustomType>4 Byte Little Endian</CustomType><Address>m</Address></CheatEntry>"),
         {{"A", "m", BigEndian(B8), ""}, {"B", "m", BigEndian(D), ""}},
         2},
        {"groups as deep as a table may go",
         CheatTable(Nested(group, 127, ValueEntry("V", "m"), groupEnd)),
         {{Nested("G / ", 127, "V", ""), "m", Signed(B4), ""}},
         0},
        {"pointers as deep as an expression goes",
         CheatTable(ValueEntry(
             "P", "m",
             Nested("<Offsets>", 1, Nested("<Offset>1</Offset>", 64, "", ""), "</Offsets>"))),
         {{"P", Nested("[", 64, "m", "]+1"), Signed(B4), ""}},
         0},
        {"entries of other kinds are never interpreted",
         CheatTable("<CheatEntry><Description>S</Description><VariableType>String</VariableType>"
                    "<Address>+10</Address><Offsets><Offset>zz</Offset></Offsets></CheatEntry>"),
         {},
         1},
        {"elements of its own and text anywhere are passed over",
         CheatTable(
             "<Note>x</Note>text<CheatEntry><Description>A</Description><Extra><Deep><Deeper/>"
             "</Deep></Extra><VariableType>Byte</VariableType><Address>m</Address>"
             "<Offsets><Note/></Offsets></CheatEntry>"),
         {{"A", "m", Signed(B1), ""}},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TableRead read = ParseAddressTable(c.table);
        EXPECT_TRUE(read.valid);
        EXPECT_EQ(read.entries, c.entries);
        EXPECT_EQ(read.skipped, c.skipped);
    }
}

TEST(CheatTable, EveryKindOfEntryReadsBackWithoutItsHold) {
    std::vector<TableEntry> expected = kEveryKind;
    for (TableEntry& entry : expected) {
        entry.hold.clear();
    }
    for (const std::vector<TableEntry>& entries : {kEveryKind, std::vector<TableEntry>{}}) {
        const TableRead read = ParseAddressTable(FormatCheatTable(entries));
        EXPECT_TRUE(read.valid);
        EXPECT_EQ(read.entries, entries.empty() ? entries : expected);
        EXPECT_EQ(read.skipped, 0u);
    }
    // Other texts of an address come back as the expression's own.
    const struct {
        const char* typed;
        const char* read;
    } addresses[] = {
        {" [ game.exe + 0x10 ] - 8", "[game.exe+10]-8"},
        {"\"ninvaders\"+0005230", "ninvaders+5230"},
        {"[[m]+FFFFFFFFFFFFFFFF]", "[[m]-1]"},
        {"1000+20-20", "000000001000"},
        {"0x1234", "000000001234"},
    };
    for (const auto& address : addresses) {
        const std::vector<TableEntry> typed = {{"A", address.typed, Signed(B4), ""}};
        const TableRead read = ParseAddressTable(FormatCheatTable(typed));
        ASSERT_EQ(read.entries.size(), 1u) << address.typed;
        EXPECT_EQ(read.entries[0].address, address.read) << address.typed;
    }
}

TEST(CheatTable, WritesTheFormCheatEngineReads) {
    const std::string text = FormatCheatTable(std::vector<TableEntry>{
        {"Speed", "[[game.exe+1A2B0]+18]-40", Unsigned(B4), ">= 1"},
        {"Ammo", "\"Game.EXE\"-10", BigEndian(F), ""},
        {"Flag", "1000", BigEndian(B1, true), ""},
    });
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CheatTable CheatEngineTableVersion=\"42\">\n"
        "  <CheatEntries>\n    <CheatEntry>\n      <ID>0</ID>\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // The base alone, then the offsets from the last one applied to the first.
    const std::size_t address = text.find("<Address>game.exe+1A2B0</Address>");
    const std::size_t last = text.find("<Offset>-40</Offset>");
    const std::size_t first = text.find("<Offset>18</Offset>");
    EXPECT_NE(address, std::string::npos);
    EXPECT_LT(address, last);
    EXPECT_LT(last, first);
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(text.find("<VariableType>Custom</VariableType>\n      <CustomType>Float Big "
                        "Endian</CustomType>"),
              std::string::npos);
    // Unsigned integers alone say so; a byte has no byte order.
    EXPECT_NE(text.find("<ShowAsSigned>0</ShowAsSigned>\n      <VariableType>4 Bytes"),
              std::string::npos);
    EXPECT_NE(text.find("<ShowAsSigned>0</ShowAsSigned>\n      <VariableType>Byte"),
              std::string::npos);
    EXPECT_EQ(text.find("<ShowAsSigned>0</ShowAsSigned>\n      <VariableType>Custom"),
              std::string::npos);
    EXPECT_EQ(text.find(">= 1"), std::string::npos) << "no place for a hold rule";
    EXPECT_EQ(text.back(), '\n');
}

TEST(CheatTable, WritesWhatXmlCannotHoldAsReplacementCharacters) {
    const std::vector<TableEntry> entries = {
        {"nul\0 bell\x07 escape\x1B not\xEF\xBF\xBF a\xEF\xBF\xBE"
         " character"s,
         "m", Signed(B4), ""}};
    const TableRead read = ParseAddressTable(FormatCheatTable(entries));
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].description,
              "nul\uFFFD bell\uFFFD escape\uFFFD not\uFFFD a\uFFFD character");
}

TEST(CheatTable, RefusesHostileAndMalformedTablesWhole) {
    const std::string entry = ValueEntry("Gold", "game.exe+10");
    ASSERT_TRUE(ParseAddressTable(CheatTable(entry)).valid);
    std::string laughs = "<!ENTITY lol0 \"lol\">\n";
    for (int level = 1; level <= 9; ++level) {
        laughs += "<!ENTITY lol" + std::to_string(level) + " \"" +
                  Nested("&lol" + std::to_string(level - 1) + ";", 10, "", "") + "\">\n";
    }
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    const std::string body = "<CheatTable><CheatEntries>" + entry;
    const std::string refused[] = {
        // Entities and document types, followed or not.
        declaration + "<!DOCTYPE CheatTable [\n" + laughs + "]>\n" + body +
            ValueEntry("&lol9;", "m") + "</CheatEntries></CheatTable>",
        declaration + "<!DOCTYPE CheatTable [<!ENTITY passwd SYSTEM \"file:///etc/passwd\">]>\n" +
            body + ValueEntry("&passwd;", "m") + "</CheatEntries></CheatTable>",
        declaration + "<!DOCTYPE CheatTable SYSTEM \"file:///etc/passwd\">\n" + body +
            "</CheatEntries></CheatTable>",
        declaration + "<!DOCTYPE CheatTable>\n" + body + "</CheatEntries></CheatTable>",
        CheatTable(ValueEntry("&passwd;", "m")),
        CheatTable(ValueEntry("&#1;", "m")),
        // Not well formed, or no table.
        "<",
        "<CheatTable><CheatEntries>" + entry,
        "<CheatTable><CheatEntries>" + entry + "</CheatTable></CheatEntries>",
        "<CheatTable/><CheatTable/>",
        "x<CheatTable/>",
        "<Table><CheatEntries>" + entry + "</CheatEntries></Table>",
        "<cheattable><CheatEntries>" + entry + "</CheatEntries></cheattable>",
        CheatTable(ValueEntry("Gold", "m") + "<CheatEntry><Description>\"A<b/>\"</Description>"
                                             "</CheatEntry>"),
        CheatTable(ValueEntry("Gold", "m", "<Offsets><Offset>1<b/></Offset></Offsets>")),
        // Not UTF-8, whatever the declaration says.
        CheatTable(ValueEntry("Gold\xC3\x28", "m")),
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<CheatTable><CheatEntries>" +
            ValueEntry("Caf\xE9", "m") + "</CheatEntries></CheatTable>",
        // Value entries whose address is none.
        CheatTable(entry + ValueEntry("Bad", "game.exe+xyz")),
        CheatTable(entry + ValueEntry("Relative", "+10")),
        CheatTable(entry + ValueEntry("Empty", "")),
        CheatTable(entry + ValueEntry("P", "m", "<Offsets><Offset>zz</Offset></Offsets>")),
        CheatTable(entry + ValueEntry("P", "m", "<Offsets><Offset></Offset></Offsets>")),
        CheatTable(entry + ValueEntry("P", "m", "<Offsets><Offset>+-8</Offset></Offsets>")),
        CheatTable(entry + ValueEntry("P", "m", "<Offsets><Offset>[8]</Offset></Offsets>")),
        CheatTable(entry + ValueEntry("P", "m",
                                      "<Offsets>" + Nested("<Offset>1</Offset>", 65, "", "") +
                                          "</Offsets>")),
        CheatTable(entry + ValueEntry("P", Nested("[", 60, "m", "]"),
                                      "<Offsets>" + Nested("<Offset>1</Offset>", 5, "", "") +
                                          "</Offsets>")),
        // Groups deeper than any table goes.
        CheatTable(Nested("<CheatEntry><GroupHeader>1</GroupHeader><CheatEntries>", 128, entry,
                          "</CheatEntries></CheatEntry>")),
        CheatTable(
            Nested("<CheatEntry><CheatEntries>", 100000, "", "</CheatEntries></CheatEntry>")),
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text.substr(0, 300));
        const TableRead read = ParseAddressTable(text);
        EXPECT_FALSE(read.valid);
        EXPECT_TRUE(read.entries.empty());
        EXPECT_EQ(read.skipped, 0u);
    }
}

TEST(CheatTable, RefusesGroupNamesThatOutgrowTheFile) {
    // Each member repeats its groups' names: a few megabytes of them before
    // many small entries would come to terabytes.
    const std::string name(4 * 1024 * 1024, 'n');
    std::string members;
    for (int i = 0; i < 200; ++i) {
        members += ValueEntry("V", "m");
    }
    const std::string table = CheatTable("<CheatEntry><Description>" + name +
                                         "</Description><GroupHeader>1</GroupHeader>"
                                         "<CheatEntries>" +
                                         members + "</CheatEntries></CheatEntry>");
    const TableRead read = ParseAddressTable(table);
    EXPECT_FALSE(read.valid);
    EXPECT_TRUE(read.entries.empty());
}

}  // namespace
}  // namespace kova::edit
