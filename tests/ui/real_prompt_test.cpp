// The window's text prompts through the real Qt prompt: bytes the prompt
// offers come back as they were when the user confirms without a change, in
// the build's own code page. Built once for each build.
#include <QAction>
#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <string>
#include <vector>

#include "core/codecs.h"
#include "tests/support/main_form_fixture.h"
#include "tests/support/simulated_process_api.h"
#include "tests/support/window_driver.h"

namespace kova::testing {
namespace {

using namespace kova::target;
using ByteVector = std::vector<std::uint8_t>;

constexpr std::uint32_t kPid = 0x20;
constexpr std::uint32_t kRow = 0x00400000;

// Bytes a round trip through Unicode would change: undefined bytes, pairs
// with a twin, lead bytes cut off at the end of what an edit reads, and a
// few control bytes, which alone may come back as A5.
ByteVector TrickyRow() {
    if (Texts().codePage == "CP932") {
        // ED40 and FA5C are one character; 80 A0 FD FE are undefined; 82 at
        // offset 7 and at 15 is a lead byte whose trail the read cuts off.
        return {0xED, 0x40, 0xFA, 0x5C, 0x80, 0xA0, 0xFD, 0x82, 0xA0,
                0xFE, 0x41, 0x00, 0x1F, 0x7F, 0xFF, 0x82, 0xA0};
    }
    return {0x80, 0x81, 0x82, 0x83, 0x8D, 0x8F, 0x90, 0x9D, 0xAD,
            0xA0, 0x41, 0x00, 0x1F, 0x7F, 0xFF, 0x81, 0x41};
}

// What a text prompt confirmed unchanged writes: A5 for control bytes, 7F
// and FF; every other byte as it was.
ByteVector AsDisplayText(const ByteVector& bytes) {
    const std::string text = BytesToText(bytes);
    return ByteVector(text.begin(), text.end());
}

class RealPromptTest : public RealDialogsFormTest {
  protected:
    RealPromptTest() {
        api_.AddProcess(kPid, "p").AddRegion(kRow, 0x1000, PAGE_READWRITE, MEM_COMMIT, TrickyRow());
        form_.resize(800, 300);
        form_.show();
        form_.State().TargetPid = kPid;
        form_.State().ViewAddress = kRow;
        form_.RefreshView();
        // Every prompt that opens is confirmed at once, as with Enter.
        confirmer_ = new QTimer(&form_);
        QObject::connect(confirmer_, &QTimer::timeout, [this] {
            if (QWidget* dialog = QApplication::activeModalWidget()) {
                offered_.push_back(dialog->findChild<QWidget*>("queryField") != nullptr);
                QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : dialog,
                                Qt::Key_Return);
            }
        });
        confirmer_->start(5);
    }

    ByteVector Memory(std::uint32_t count) { return api_.FindProcess(kPid)->Peek(kRow, count); }

    void Trigger(const char* item) { testing::Trigger(form_, item); }

    QTimer* confirmer_ = nullptr;
    std::vector<bool> offered_;
};

TEST_F(RealPromptTest, EditStringConfirmedUnchangedWritesTheSameBytes) {
    const ByteVector before = Memory(17);
    Trigger("miEditString");  // the address prompt, then the eight bytes there
    ASSERT_EQ(offered_.size(), 2u);
    ByteVector expected = AsDisplayText(ByteVector(before.begin(), before.begin() + 8));
    expected.insert(expected.end(), before.begin() + 8, before.end());
    EXPECT_EQ(Memory(17), expected);
}

TEST_F(RealPromptTest, AClickOnATextCellConfirmedUnchangedWritesTheSameBytes) {
    const ByteVector before = Memory(17);
    QPlainTextEdit* view = form_.findChild<QPlainTextEdit*>("mmView");
    QTextCursor caret(view->document()->firstBlock());
    caret.setPosition(59);  // the first byte of the text column
    view->setTextCursor(caret);
    ReleaseMouseOnView(view);
    ASSERT_EQ(offered_.size(), 1u);
    ByteVector expected = AsDisplayText(ByteVector(before.begin(), before.begin() + 16));
    expected.push_back(before[16]);
    EXPECT_EQ(Memory(17), expected);
}

TEST_F(RealPromptTest, SearchStringConfirmedUnchangedKeepsThePattern) {
    // The pattern typed in hex, then offered as text by Search String.
    const ByteVector row = TrickyRow();
    const ByteVector pattern(row.begin(), row.begin() + 10);
    QTimer::singleShot(0, [&pattern] {
        if (QWidget* dialog = QApplication::activeModalWidget()) {
            auto* field = dialog->findChild<QWidget*>("queryField");
            QTest::keyClick(field, Qt::Key_Delete);
            QTest::keyClicks(field, QString::fromStdString(BytesToHex(pattern)));
        }
    });
    Trigger("miSearchHex");
    ASSERT_EQ(ByteVector(form_.State().PatternBytes().begin(), form_.State().PatternBytes().end()),
              pattern);
    Trigger("miSearchString");
    EXPECT_EQ(ByteVector(form_.State().PatternBytes().begin(), form_.State().PatternBytes().end()),
              pattern);
}

}  // namespace
}  // namespace kova::testing
