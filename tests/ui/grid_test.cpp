// The dump is a grid in the font each build starts with: every byte of the
// display column takes one cell and a double-byte character two, measured
// with the font's metrics in the view's own text layout, for every byte
// value and, in the Japanese build, every byte pair. Built once for each
// build.
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QFontMetricsF>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>

#include <cmath>
#include <string>
#include <vector>

#include "core/codecs.h"
#include "core/hex_view.h"
#include "tests/support/main_form_fixture.h"
#include "tests/support/simulated_process_api.h"

namespace kova::testing {
namespace {

using namespace kova::target;
using ByteVector = std::vector<std::uint8_t>;

constexpr std::uint32_t kPid = 0x20;
constexpr std::uint32_t kBase = 0x00400000;
constexpr std::int32_t kRowsADraw = 512;

bool DoubleByte() {
    return Texts().codePage == "CP932";
}

// Every byte value in order, 16 rows; in the Japanese build then every byte
// pair, five to a row, each followed by a blank that no pair can take as
// its trail byte, so that each pair is read as a unit.
ByteVector GridBytes() {
    ByteVector bytes;
    for (int value = 0; value <= 0xFF; ++value) {
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    if (DoubleByte()) {
        int inRow = 0;
        for (int pair = 0; pair <= 0xFFFF; ++pair) {
            bytes.push_back(static_cast<std::uint8_t>(pair >> 8));
            bytes.push_back(static_cast<std::uint8_t>(pair));
            bytes.push_back(' ');
            if (++inRow == 5) {
                bytes.push_back(' ');
                inRow = 0;
            }
        }
    }
    bytes.resize((bytes.size() + 15) / 16 * 16, ' ');
    return bytes;
}

class GridTest : public MainFormTest {
  protected:
    void SetUp() override {
        bytes_ = GridBytes();
        const auto size = static_cast<std::uint32_t>((bytes_.size() + 0xFFF) / 0x1000 * 0x1000);
        api_.AddProcess(kPid, "p").AddRegion(kBase, size, PAGE_READWRITE, MEM_COMMIT, bytes_);
        Form().resize(900, 400);
        Form().show();
        Form().State().TargetPid = kPid;
    }

    QPlainTextEdit* View() { return Form().findChild<QPlainTextEdit*>("mmView"); }

    // Draws rows from address and checks each drawn row's character
    // positions against the bytes before each character.
    void CheckRowsFrom(std::uint32_t address) {
        Form().State().ViewAddress = address;
        Form().State().ViewByteCount = kRowsADraw * 16;
        Form().RefreshView();
        const qreal cell = QFontMetricsF(View()->font()).horizontalAdvance('0');
        QTextBlock block = View()->document()->firstBlock();
        for (int row = 0; row < kRowsADraw && block.isValid(); ++row, block = block.next()) {
            const std::uint32_t rowAddress = address + static_cast<std::uint32_t>(row) * 16;
            const std::size_t offset = rowAddress - kBase;
            if (offset >= bytes_.size()) {
                break;
            }
            const std::string rowText =
                MakeRow(Form().State().Space, rowAddress,
                        std::span<const std::uint8_t>(bytes_).subspan(offset, RowLayout::kBytes));
            View()->document()->documentLayout()->blockBoundingRect(block);  // lays it out
            const QTextLine line = block.layout()->lineAt(0);
            ASSERT_TRUE(line.isValid());
            const std::vector<CodePageCharacter> characters = codePage_.Characters(rowText);
            ASSERT_EQ(block.text().size(), static_cast<qsizetype>(characters.size()))
                << rowText << ": one character of the view for each of the row";
            const qreal left = line.cursorToX(0);
            std::size_t bytesBefore = 0;
            for (std::size_t k = 0; k <= characters.size(); ++k) {
                const qreal x = line.cursorToX(static_cast<int>(k));
                ASSERT_LT(std::abs(x - left - static_cast<qreal>(bytesBefore) * cell), 0.01)
                    << "row " << ValueToHex(rowAddress, 8) << ", character " << k << " at byte "
                    << bytesBefore << ": " << block.text().toStdString();
                if (k < characters.size()) {
                    bytesBefore += characters[k].size;
                }
            }
            ASSERT_EQ(bytesBefore,
                      static_cast<std::size_t>(RowLayout(Form().State().Space).Length()));
        }
    }

    ByteVector bytes_;
};

TEST_F(GridTest, EveryByteTakesOneCellAndEveryPairTwo) {
    for (std::uint32_t offset = 0; offset < bytes_.size(); offset += kRowsADraw * 16) {
        CheckRowsFrom(kBase + offset);
        if (HasFatalFailure()) {
            return;
        }
    }
}

// What a user sees of it: a click into each text cell of the row A0..AF
// (single bytes in both builds, the soft hyphen among them in Windows-1252)
// edits the byte under the pointer. The click is on the cell's left part:
// one on its right half puts the caret after the character, as in any text
// box, and the edit then starts at the next byte.
TEST_F(GridTest, AClickOnEachTextCellEditsTheByteUnderIt) {
    Form().State().ViewAddress = kBase + 0xA0;
    Form().RefreshView();
    QApplication::setActiveWindow(&Form());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form()));
    const qreal cell = QFontMetricsF(View()->font()).horizontalAdvance('0');
    const QTextBlock block = View()->document()->firstBlock();
    QTextCursor start(block);
    const QRect first = View()->cursorRect(start);
    for (int byte = 0; byte < 16; ++byte) {
        SCOPED_TRACE(byte);
        dialogs_.CancelQuery();
        const QPoint centre(
            first.left() + static_cast<int>(std::lround(
                               (RowLayout(Form().State().Space).TextColumn() + byte + 0.3) * cell)),
            first.center().y());
        QTest::mouseClick(View()->viewport(), Qt::LeftButton, {}, centre);
        QApplication::processEvents();
        const auto prompts = dialogs_.CallsOf<QueryCall>();
        ASSERT_EQ(prompts.size(), static_cast<std::size_t>(byte + 1));
        EXPECT_EQ(prompts.back().prompt,
                  ValueToHex(kBase + 0xA0 + static_cast<std::uint32_t>(byte), 8));
    }
}

}  // namespace
}  // namespace kova::testing
