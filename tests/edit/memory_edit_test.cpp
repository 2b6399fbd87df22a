/*
 * Exercises an edit session that shows target memory as text and writes edited text back as bytes,
 * all against a simulated process. The fixture lays out neighbouring read-write, no-access and
 * read-only pages, and the tests open their own sessions on them. Results are judged from outside
 * the session: by peeking at the simulated memory, by the API's call log and by the number of open
 * handles. The log keeps growing, so a test that counts calls or expects none has to clear it
 * first.
 */
#include "edit/memory_edit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/codecs.h"
#include "tests/support/simulated_process_api.h"

namespace kova::edit {
namespace {

using ByteVector = std::vector<std::uint8_t>;
using target::SimulatedProcess;

constexpr std::uint32_t kPid = 1234;
constexpr std::uint32_t kWritable = 0x10000;  // one read-write page
constexpr std::uint32_t kNoAccess = 0x11000;  // one page nothing may touch
constexpr std::uint32_t kReadOnly = 0x12000;  // one read-only page of 'Z'
constexpr std::uint32_t kPageSize = SimulatedProcess::kPageSize;

// Start of the writable page: control bytes, printable characters, 7F, FF, zero, a blank and A5
// itself, so both text forms meet their special cases. The bytes behind these ten read as zero,
// which the read just below the no-access page relies on.
const ByteVector kInitial = {0x01, 0x02, 0x1F, 0x41, 0x7F, 0xFF, 0x42, 0x00, 0x20, 0xA5};

class EditSessionTest : public testing::Test {
  protected:
    EditSessionTest() {
        process_
            .AddRegion(kWritable, kPageSize, target::PAGE_READWRITE, target::MEM_COMMIT, kInitial)
            .AddRegion(kNoAccess, kPageSize, target::PAGE_NOACCESS, target::MEM_COMMIT, 0x66)
            .AddRegion(kReadOnly, kPageSize, target::PAGE_READONLY, target::MEM_COMMIT, 'Z');
    }

    // Counts log lines by their prefix, so the arguments don't matter. The figure covers what was
    // logged since the last ClearCallLog.
    std::size_t WriteCalls() const {
        return static_cast<std::size_t>(std::count_if(
            api_.CallLog().begin(), api_.CallLog().end(),
            [](const std::string& line) { return line.starts_with("WriteProcessMemory"); }));
    }

    // Has to stay ahead of the next two members: both are initialised from it, and members are
    // initialised in the order of declaration.
    target::SimulatedProcessApi api_;
    const AddressSpace space_ = target::ViewSpace(api_, ViewWidth::Bits32);
    SimulatedProcess& process_ = api_.AddProcess(kPid, "game.exe");
};

TEST_F(EditSessionTest, OpensWithEveryRightAndReleasesTheHandle) {
    {
        EditSession session(api_, kPid, space_);
        ASSERT_TRUE(session);
        ASSERT_FALSE(api_.CallLog().empty());
        // The open must be the first call logged; the line shows the access mask in hex and the
        // process id in decimal.
        EXPECT_TRUE(api_.CallLog().front().starts_with("OpenProcess(0xFFF, 1234)"));
        EXPECT_EQ(api_.OpenHandleCount(), 1u);
    }
    EXPECT_EQ(api_.OpenHandleCount(), 0u);

    EditSession closed(api_, kPid, space_);
    closed.Close();
    EXPECT_EQ(api_.OpenHandleCount(), 0u);
    // Drops the lines logged by opening and closing, so the empty log below proves that a closed
    // session answers by itself, with "" and 0, and never reaches the API.
    api_.ClearCallLog();
    EXPECT_EQ(closed.ReadText(kWritable, 8, TextForm::Hex), "");
    EXPECT_EQ(closed.WriteText(kWritable, "AA", TextForm::Hex), 0);
    EXPECT_TRUE(api_.CallLog().empty());

    process_.SetRefuseOpen(true);
    EXPECT_FALSE(EditSession(api_, kPid, space_));
    EXPECT_FALSE(EditSession(api_, 0, space_));
    EXPECT_EQ(api_.OpenHandleCount(), 0u);
}

TEST_F(EditSessionTest, OffersOnlyTheBytesTheReadDelivered) {
    const struct {
        const char* what;
        std::uint32_t address;
        std::uint32_t count;
        TextForm form;
        std::string expected;
    } cases[] = {
        {"eight as hex", kWritable, 8, TextForm::Hex, "01 02 1F 41 7F FF 42 00"},
        {"eight as display text", kWritable, 8, TextForm::Display,
         "\xA5\xA5\xA5"
         "A"
         "\xA5\xA5"
         "B"
         "\xA5"},
        {"sixteen as display text", kReadOnly, 16, TextForm::Display, std::string(16, 'Z')},
        {"read stops at a no-access page", kNoAccess - 3, 8, TextForm::Hex, "00 00 00"},
        {"nothing readable", kNoAccess, 16, TextForm::Display, ""},
        {"no memory there", 0x500000, 8, TextForm::Hex, ""},
        {"count beyond the buffer", kReadOnly, 1000, TextForm::Display,
         std::string(EditSession::kBufferSize, 'Z')},
    };
    // One session serves all the cases, so a read that delivers nothing must not spoil the next
    // one. The read at kNoAccess - 3 asks for eight bytes but has three before the barrier, hence
    // "00 00 00".
    EditSession session(api_, kPid, space_);
    ASSERT_TRUE(session);
    for (const auto& c : cases) {
        EXPECT_EQ(session.ReadText(c.address, c.count, c.form), c.expected) << c.what;
    }
}

TEST_F(EditSessionTest, WritesExactlyTheConvertedBytes) {
    // Yields 00, 10, 20 up to F0 and then starts over: byte 17 is (17 % 16) << 4 = 10.
    const auto hexBytes = [](std::size_t n) {
        ByteVector bytes;
        for (std::size_t i = 0; i < n; ++i) {
            bytes.push_back(static_cast<std::uint8_t>((i % 16) << 4));
        }
        return bytes;
    };
    const auto hexOf = [&](std::size_t n) { return BytesToHex(hexBytes(n)); };
    const struct {
        const char* what;
        TextForm form;
        std::string text;
        ByteVector written;
    } cases[] = {
        {"hex as offered",
         TextForm::Hex,
         "01 02 1F 41 7F FF 42 00",
         {0x01, 0x02, 0x1F, 0x41, 0x7F, 0xFF, 0x42, 0x00}},
        {"display text as offered",
         TextForm::Display,
         "\xA5\xA5\xA5"
         "A"
         "\xA5\xA5"
         "B"
         "\xA5",
         {0xA5, 0xA5, 0xA5, 0x41, 0xA5, 0xA5, 0x42, 0xA5}},
        {"fewer bytes than offered", TextForm::Hex, "EE", {0xEE}},
        {"twenty hex bytes", TextForm::Hex, hexOf(20), hexBytes(20)},
        {"a pair that is not hex", TextForm::Hex, "G1 22", {0x00, 0x22}},
        {"empty hex", TextForm::Hex, "", {}},
        {"blanks only", TextForm::Hex, "   ", {}},
        {"empty display text", TextForm::Display, "", {}},
        {"255 characters of text", TextForm::Display, std::string(255, 'q'), ByteVector(255, 'q')},
        {"hex beyond the buffer is cut", TextForm::Hex, hexOf(300),
         hexBytes(EditSession::kBufferSize)},
        {"text beyond the buffer is cut", TextForm::Display, std::string(300, 'q'),
         ByteVector(EditSession::kBufferSize, 'q')},
    };
    // The 0x200 bytes filled from here end at offset 0x300, well inside the writable page.
    constexpr std::uint32_t kAt = kWritable + 0x100;
    for (const auto& c : cases) {
        // CC occurs in none of the written byte lists, so a byte written too many or too few shows
        // up.
        const ByteVector fill(0x200, 0xCC);
        process_.Poke(kAt, fill);
        api_.ClearCallLog();
        {
            EditSession session(api_, kPid, space_);
            ASSERT_TRUE(session);
            EXPECT_EQ(session.WriteText(kAt, c.text, c.form),
                      static_cast<std::int32_t>(c.written.size()))
                << c.what;
        }
        // The converted bytes followed by untouched fill: "EE" expects one EE and then 0x1FF times
        // CC.
        ByteVector expected = c.written;
        expected.resize(fill.size(), 0xCC);
        EXPECT_EQ(process_.Peek(kAt, static_cast<std::uint32_t>(fill.size())), expected) << c.what;
        // Text that converts to nothing must not cause a write call at all; other text must go out
        // in a single call.
        EXPECT_EQ(WriteCalls(), c.written.empty() ? 0u : 1u) << c.what;
    }
}

TEST_F(EditSessionTest, ConfirmingTheOfferedTextUnchanged) {
    const struct {
        TextForm form;
        ByteVector after;
    } cases[] = {
        // Hex loses nothing.
        {TextForm::Hex, {0x01, 0x02, 0x1F, 0x41, 0x7F, 0xFF, 0x42, 0x00, 0x20, 0xA5}},
        // Control bytes, 7F and FF come back as A5; 16 bytes offered.
        {TextForm::Display, {0xA5, 0xA5, 0xA5, 0x41, 0xA5, 0xA5, 0x42, 0xA5, 0x20, 0xA5}},
    };
    for (const auto& c : cases) {
        // Needed for each case, since confirming display text changes the memory for good: 01 is
        // shown as A5 and written back as A5.
        process_.Poke(kWritable, kInitial);
        EditSession session(api_, kPid, space_);
        const std::string offered = session.ReadText(kWritable, 16, c.form);
        session.WriteText(kWritable, offered, c.form);
        // Sixteen bytes were offered and written back, but just the ten listed in the case are
        // compared.
        EXPECT_EQ(process_.Peek(kWritable, static_cast<std::uint32_t>(c.after.size())), c.after);
    }
}

}  // namespace
}  // namespace kova::edit
