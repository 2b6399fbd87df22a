// Every text a build shows, compared with that build's column of the text
// table, as bytes of the build's code page. Compiled once per build.
#include <QAction>
#include <QFontInfo>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QTableView>

#include "tests/support/main_form_fixture.h"
#include "tests/support/window_driver.h"
#include "ui/qt_text.h"

namespace kova::testing {
namespace {

struct Expected {
    const char* codePage;
    const char* font;
    const char* fontFamilyUsed;  // what the font resolves to here
    // Menu items by name, in UTF-8.
    std::vector<std::pair<const char*, const char*>> menu;
    const char *inputAddress, *inputMaxProcessId, *inputHex, *inputString, *rangeFrom, *rangeTo,
        *cancel, *other, *system, *filter, *sizeMismatch, *overwrite, *tooMany, *notFound, *help,
        *helpViews, *about1, *about2, *invalidNumber, *noEarlierValues, *inputNumber, *moreResults,
        *inputDepth, *inputOffset, *notSupported, *accessDenied;
};

// The address list's texts.
struct ExpectedList {
    const char* columns[5];
    const char *inputDescription, *invalidAddress, *invalidAddressList, *entriesSkipped, *notSaved,
        *filter, *typeUnsignedBigEndian;
};

#ifdef KOVA_EXPECT_JA
const ExpectedList kList = {
    {"説明", "アドレス", "型", "値", "固定"},
    "説明を入力",
    "アドレスが正しくありません",
    "アドレスリストが正しくありません",
    "%1 件を読み飛ばしました",
    "保存できませんでした",
    "KOVA アドレスリスト (*.kovalist)|*.kovalist|"
    "Cheat Engine テーブル (*.CT *.ct)|*.CT;*.ct|全てのファイル (*)|*",
    "2バイト 符号なし ビッグエンディアン",
};
#else
const ExpectedList kList = {
    {"Description", "Address", "Type", "Value", "Hold"},
    "Input Description",
    "Invalid Address",
    "Invalid Address List",
    "%1 Entries Skipped",
    "Not Saved",
    "KOVA Address List (*.kovalist)|*.kovalist|"
    "Cheat Engine Table (*.CT *.ct)|*.CT;*.ct|All Files (*)|*",
    "2 Bytes Unsigned Big Endian",
};
#endif

#ifdef KOVA_EXPECT_JA
const Expected kExpected = {
    "CP932",
    "ＭＳ ゴシック",
    "IPAGothic",
    {{"miFile", "ファイル"},
     {"miOpenProcess", "プロセスを開く"},
     {"miOpenProcessNT", "プロセスを開く NT"},
     {"miLoadFromFile", "ファイルから読み込む"},
     {"miSaveToFile", "ファイルへ書き出す"},
     {"miQuit", "終了"},
     {"miEdit", "編集"},
     {"miEditHex", "16進数で編集"},
     {"miEditString", "文字列で編集"},
     {"miSearch", "検索"},
     {"miJump", "ジャンプ"},
     {"miSearchHex", "16進数で検索"},
     {"miSearchString", "文字列で検索"},
     {"miSearchNext", "次を検索"},
     {"miClearResults", "結果を消去"},
     {"miShowResults", "結果を表示"},
     {"miRangeSearchHex", "16進数で範囲内検索"},
     {"miRangeSearchString", "文字列で範囲内検索"},
     {"miSettings", "設定"},
     {"miFont", "フォント"},
     {"miPriority", "優先順位"},
     {"miNormal", "通常"},
     {"miIdle", "低"},
     {"miHigh", "高"},
     {"miRealtime", "最高"},
     {"miRange", "範囲"},
     {"miInitialize", "初期化"},
     {"miWatch", "監視"},
     {"miHelp", "ヘルプ"},
     {"miHelpMe", "ヘルプ"},
     {"miAbout", "情報"},
     {"miEditNumber", "数値で編集"},
     {"miHoldNumber", "数値を固定"},
     {"miHeldNumbers", "固定中の数値"},
     {"miNumber", "数値"},
     {"miByte1", "1バイト"},
     {"miBytes2", "2バイト"},
     {"miBytes4", "4バイト"},
     {"miBytes8", "8バイト"},
     {"miFloat", "単精度実数"},
     {"miDouble", "倍精度実数"},
     {"miUnsigned", "符号なし"},
     {"miBigEndian", "ビッグエンディアン"},
     {"miEveryByte", "全バイト位置"},
     {"miRangeSearchNumber", "数値で範囲内検索"},
     {"miUndoResults", "結果を元に戻す"},
     {"miOpenAddressList", "アドレスリストを開く"},
     {"miSaveAddressList", "アドレスリストを保存"},
     {"miAddAddress", "アドレスを追加"},
     {"miAddressList", "アドレスリスト"},
     {"miPointerScan", "ポインタ検索"},
     {"miPointerRescan", "ポインタ再検索"},
     {"miFindWhatWrites", "書き込む命令を探す"},
     {"miFindWhatAccesses", "アクセスする命令を探す"},
     {"miFoundInstructions", "見つかった命令"},
     {"miStopFinding", "探すのをやめる"}},
    "アドレスを入力",
    "最大プロセスIDを入力",
    "16進数を入力",
    "文字列を入力",
    "範囲(自)",
    "範囲(至)",
    "キャンセル",
    "その他",
    "システム(",
    "バイナリファイル (*.bin)|*.bin|全てのファイル (*.*)|*.*",
    "サイズが一致しません",
    "上書きしますか?",
    "結果が多すぎます",
    "見つかりません",
    "助けて!",
    "4 GiB以上に何かを置くプロセス(64ビットのプログラムはすべて)は\n"
    "64ビット表示で、4 GiB未満にだけ置くプロセス(32ビットのプログラム)は\n"
    "32ビット表示で開きます。64ビット表示(Ctrl+D)で切り替えられます。",
    "タイトル: KOVA",
    "バージョン: 0.1.1",
    "数値が正しくありません",
    "前回の値がありません",
    "数値を入力",
    "(他 %1 件)",
    "深さを入力",
    "オフセットを入力",
    "サポートされていません",
    "アクセスが拒否されました",
};
#else
const Expected kExpected = {
    "CP1252",
    "Courier",
    "Nimbus Mono PS",
    {{"miFile", "File"},
     {"miOpenProcess", "Open Process"},
     {"miOpenProcessNT", "Open Process NT"},
     {"miLoadFromFile", "Load From File"},
     {"miSaveToFile", "Save To File"},
     {"miQuit", "Quit"},
     {"miEdit", "Edit"},
     {"miEditHex", "Edit Hex"},
     {"miEditString", "Edit String"},
     {"miSearch", "Search"},
     {"miJump", "Jump"},
     {"miSearchHex", "Search Hex"},
     {"miSearchString", "Search String"},
     {"miSearchNext", "Search Next"},
     {"miClearResults", "Clear Result(s)"},
     {"miShowResults", "Show Result(s)"},
     {"miRangeSearchHex", "Range Search Hex"},
     {"miRangeSearchString", "Range Search String"},
     {"miSettings", "Settings"},
     {"miFont", "Font"},
     {"miPriority", "Priority"},
     {"miNormal", "Normal"},
     {"miIdle", "Idle"},
     {"miHigh", "High"},
     {"miRealtime", "Realtime"},
     {"miRange", "Range"},
     {"miInitialize", "Initialize"},
     {"miWatch", "Watch"},
     {"miHelp", "Help"},
     {"miHelpMe", "Help"},
     {"miAbout", "About"},
     {"miEditNumber", "Edit Number"},
     {"miHoldNumber", "Hold Number"},
     {"miHeldNumbers", "Held Numbers"},
     {"miNumber", "Number"},
     {"miByte1", "1 Byte"},
     {"miBytes2", "2 Bytes"},
     {"miBytes4", "4 Bytes"},
     {"miBytes8", "8 Bytes"},
     {"miFloat", "Float"},
     {"miDouble", "Double"},
     {"miUnsigned", "Unsigned"},
     {"miBigEndian", "Big Endian"},
     {"miEveryByte", "Every Byte"},
     {"miRangeSearchNumber", "Range Search Number"},
     {"miUndoResults", "Undo Result(s)"},
     {"miOpenAddressList", "Open Address List"},
     {"miSaveAddressList", "Save Address List"},
     {"miAddAddress", "Add Address"},
     {"miAddressList", "Address List"},
     {"miPointerScan", "Pointer Scan"},
     {"miPointerRescan", "Pointer Rescan"},
     {"miFindWhatWrites", "Find What Writes"},
     {"miFindWhatAccesses", "Find What Accesses"},
     {"miFoundInstructions", "Found Instructions"},
     {"miStopFinding", "Stop Finding"}},
    "Input Address",
    "Input Max Process ID",
    "Input Hex",
    "Input String",
    "Range(From)",
    "Range(To)",
    "Cancel",
    "Other",
    "System(",
    "Binary Files (*.bin)|*.bin|All Files (*.*)|*.*",
    "Size Mismatch",
    "Overwrite?",
    "Too Many Results",
    "Not Found",
    "Help me, please!",
    "A process that maps anything at or above 4 GiB,\n"
    "as every 64-bit program does, opens in the 64-bit view;\n"
    "one that maps only below 4 GiB, a 32-bit program,\n"
    "in the 32-bit view. 64-bit View (Ctrl+D) switches by hand.",
    "Title: KOVA",
    "Version: 0.1.1",
    "Invalid Number",
    "No Earlier Values",
    "Input Number",
    "(%1 more)",
    "Input Depth",
    "Input Offset",
    "Not Supported",
    "Access Denied",
};
#endif

class BuildTextsTest : public MainFormTest {
  protected:
    // The expected text as bytes of the build's code page.
    std::string Bytes(const char* utf8) const {
        return CodePage(kExpected.codePage).FromUtf8(utf8);
    }
    std::string Shown(const QString& text) const { return FromQt(codePage_, text); }
    // A menu item's expected caption, by its name.
    std::string MenuCaption(std::string_view name) const {
        for (const auto& [item, caption] : kExpected.menu) {
            if (name == item) {
                return Bytes(caption);
            }
        }
        ADD_FAILURE() << "no expected caption for " << name;
        return {};
    }
};

TEST_F(BuildTextsTest, TheBuildUsesItsOwnCodePage) {
    // Needs a check of its own: the ASCII texts of the English column would also match under other
    // code pages.
    EXPECT_EQ(Texts().codePage, kExpected.codePage);
}

TEST_F(BuildTextsTest, MenusShowTheBuildsCaptions) {
    // Covers the names in the table; a menu item that the table lacks is not noticed here.
    for (const auto& [name, caption] : kExpected.menu) {
        SCOPED_TRACE(name);
        QAction* action = Form().findChild<QAction*>(name);
        // Ends the test at the first missing item, since the pointer is used on the next line.
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(Shown(action->text()), Bytes(caption));
    }
    EXPECT_EQ(Form().windowTitle(), "KOVA");
}

TEST_F(BuildTextsTest, PromptsListsAndNoticesShowTheBuildsTexts) {
    // Process 0x20 gets a region because it is the one selected below; 0x21 only adds a row to the
    // process list.
    api_.AddProcess(0x20, "p").AddRegion(0x00400000, 0x1000, target::PAGE_READWRITE);
    api_.AddProcess(0x21, "q");

    // Answers are queued before the trigger, because the prompt asks for them while the trigger is
    // still running. Taken as hex, 22 lies above both process IDs; decimal 22 would be 0x16, below
    // both.
    dialogs_.AnswerQuery("22");
    Trigger(Form(), "miOpenProcessNT");
    auto* processes = Form().findChild<QListWidget*>("lbProcess");
    // The cancel row and the two processes. The rows are indexed below, so a wrong count has to
    // stop the test.
    ASSERT_EQ(processes->count(), 3);
    EXPECT_EQ(Shown(processes->item(0)->text()), Bytes(kExpected.cancel));
    // The translated prefix brings its own opening bracket, and the row adds the closing one:
    // "00000020 System(00000020)" in the English build.
    EXPECT_EQ(Shown(processes->item(1)->text()),
              "00000020 " + Bytes(kExpected.system) + "00000020)");
    processes->setCurrentRow(1);

    Trigger(Form(), "miJump");
    auto* regions = Form().findChild<QListWidget*>("lbRegion");
    EXPECT_EQ(Shown(regions->item(0)->text()), Bytes(kExpected.cancel));
    EXPECT_EQ(Shown(regions->item(1)->text()), Bytes(kExpected.other));
    // Selecting the "other" row asks for an address, so the cancel must be queued before row 1 is
    // selected.
    dialogs_.CancelQuery();
    regions->setCurrentRow(1);

    // Cancelling the first range prompt ends the command without a second one. The text of the
    // upper bound is therefore checked only in TheTableHoldsTheBuildsColumn.
    dialogs_.CancelQuery();
    Trigger(Form(), "miFromTo");

    // One answer for the help notice and one for the about notice.
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    Trigger(Form(), "miHelpMe");
    Trigger(Form(), "miAbout");

    const auto prompts = dialogs_.CallsOf<QueryCall>();
    // The process limit, the jump address and the start of the range, in the order they were
    // asked.
    ASSERT_EQ(prompts.size(), 3u);
    EXPECT_EQ(prompts[0].caption, Bytes(kExpected.menu[2].second));  // miOpenProcessNT
    EXPECT_EQ(prompts[0].prompt, Bytes(kExpected.inputMaxProcessId));
    EXPECT_EQ(prompts[1].caption, Bytes(kExpected.menu[10].second));  // miJump
    EXPECT_EQ(prompts[1].prompt, Bytes(kExpected.inputAddress));
    EXPECT_EQ(prompts[2].caption, Bytes(kExpected.rangeFrom));
    EXPECT_EQ(prompts[2].prompt, Bytes(kExpected.inputAddress));

    const auto notices = dialogs_.CallsOf<NoticeCall>();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].message, Bytes(kExpected.help) + "\n\n" + Bytes(kExpected.helpViews));
    // With a start position of 0, rfind can match only at the beginning, so this tests for a
    // prefix: 0 on a match, npos otherwise. Whatever follows the version line is left unchecked.
    EXPECT_EQ(notices[1].message.rfind(
                  Bytes(kExpected.about1) + "\n" + Bytes(kExpected.about2) + "\n", 0),
              0u);
}

TEST_F(BuildTextsTest, HoldNumberAsksAndListsInTheBuildsTexts) {
    api_.AddProcess(0x20, "p").AddRegion(0x00400000, 0x1000, target::PAGE_READWRITE);
    // Set directly instead of through the process list, so no prompt for a process limit enters
    // the calls counted below.
    Form().State().TargetPid = 0x20;
    auto caption = [](const char* name) {
        for (const auto& [item, text] : kExpected.menu) {
            // Comparing as std::string compares the characters; two const char* would be compared
            // by address.
            if (std::string(item) == name) {
                return text;
            }
        }
        return "";
    };
    dialogs_.AnswerQuery("400010");
    // The blanks around the condition are dropped: the list below shows ">= 5".
    dialogs_.AnswerQuery(" >= 5 ");
    Trigger(Form(), "miHoldNumber");
    // Changes the type between two holds. The first number must still be listed with 4 bytes, so a
    // held number keeps the type it was entered with.
    Trigger(Form(), "miDouble");
    dialogs_.AnswerQuery("400020");
    dialogs_.AnswerQuery("97.5");
    Trigger(Form(), "miHoldNumber");
    dialogs_.AnswerQuery("400030");
    // Unlike ">= 5", this condition is refused: it brings the one notice and adds no row to the
    // list.
    dialogs_.AnswerQuery("< 5");
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    Trigger(Form(), "miHoldNumber");

    const auto prompts = dialogs_.CallsOf<QueryCall>();
    // Three holds with two prompts each, address and number; the refused number is not asked for
    // again.
    ASSERT_EQ(prompts.size(), 6u);
    EXPECT_EQ(prompts[0].caption, Bytes(caption("miHoldNumber")));
    EXPECT_EQ(prompts[0].prompt, Bytes(kExpected.inputAddress));
    EXPECT_EQ(prompts[1].caption, Bytes(caption("miHoldNumber")));
    // The second prompt shows the address just entered, padded to eight digits.
    EXPECT_EQ(prompts[1].prompt, "00400010");
    const auto notices = dialogs_.CallsOf<NoticeCall>();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, Bytes(kExpected.invalidNumber));

    Trigger(Form(), "miHeldNumbers");
    auto* held = Form().findChild<QListWidget*>("lbHeldNumbers");
    // The cancel row and the two accepted numbers.
    ASSERT_EQ(held->count(), 3);
    EXPECT_EQ(Shown(held->item(0)->text()), Bytes(kExpected.cancel));
    EXPECT_EQ(Shown(held->item(1)->text()), "00400010  >= 5  " + Bytes(caption("miBytes4")));
    EXPECT_EQ(Shown(held->item(2)->text()), "00400020  97.5  " + Bytes(caption("miDouble")));
}

TEST_F(BuildTextsTest, PointerScanAsksInTheBuildsTexts) {
    api_.AddProcess(0x20, "p").AddRegion(0x00400000, 0x1000, target::PAGE_READWRITE);
    Form().State().TargetPid = 0x20;
    dialogs_.AnswerQuery("400010");
    dialogs_.AnswerQuery("5");
    dialogs_.CancelQuery();
    Trigger(Form(), "miPointerScan");
    const auto prompts = dialogs_.CallsOf<QueryCall>();
    ASSERT_EQ(prompts.size(), 3u);
    const char* const asked[] = {kExpected.inputAddress, kExpected.inputDepth,
                                 kExpected.inputOffset};
    for (std::size_t i = 0; i < prompts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(prompts[i].caption, MenuCaption("miPointerScan"));
        EXPECT_EQ(prompts[i].prompt, Bytes(asked[i]));
    }
    EXPECT_TRUE(dialogs_.CallsOf<NoticeCall>().empty());
}

// Each find asks with its item's caption, and says in the build's words why
// a watch cannot be had.
TEST_F(BuildTextsTest, FindsAskAndRefuseInTheBuildsTexts) {
    api_.AddProcess(0x20, "p").AddRegion(0x00400000, 0x1000, target::PAGE_READWRITE);
    Form().State().TargetPid = 0x20;
    const struct {
        const char* item;
        target::WatchFailure failure;
        const char* notice;
    } cases[] = {
        {"miFindWhatWrites", target::WatchFailure::NotSupported, kExpected.notSupported},
        {"miFindWhatAccesses", target::WatchFailure::Denied, kExpected.accessDenied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        dialogs_.ClearCalls();
        api_.SetWatchFailure(c.failure);
        dialogs_.AnswerQuery("400010");
        dialogs_.AnswerNotice(NoticeAnswer::Ok);
        Trigger(Form(), c.item);
        const auto prompts = dialogs_.CallsOf<QueryCall>();
        ASSERT_EQ(prompts.size(), 1u);
        EXPECT_EQ(prompts[0].caption, MenuCaption(c.item));
        EXPECT_EQ(prompts[0].prompt, Bytes(kExpected.inputAddress));
        const auto notices = dialogs_.CallsOf<NoticeCall>();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].message, Bytes(c.notice));
    }
}

TEST_F(BuildTextsTest, TheTableHoldsTheBuildsColumn) {
    const TextTable& t = Texts();
    const std::pair<const std::string&, const char*> rows[] = {
        {t.inputAddress, kExpected.inputAddress},
        {t.inputMaxProcessId, kExpected.inputMaxProcessId},
        {t.inputHex, kExpected.inputHex},
        {t.inputString, kExpected.inputString},
        {t.rangeFrom, kExpected.rangeFrom},
        {t.rangeTo, kExpected.rangeTo},
        {t.listCancel, kExpected.cancel},
        {t.listOther, kExpected.other},
        {t.systemPrefix, kExpected.system},
        {t.fileFilter, kExpected.filter},
        {t.sizeMismatch, kExpected.sizeMismatch},
        {t.overwrite, kExpected.overwrite},
        {t.tooManyResults, kExpected.tooMany},
        {t.notFound, kExpected.notFound},
        {t.help, kExpected.help},
        {t.helpViews, kExpected.helpViews},
        {t.aboutTitle, kExpected.about1},
        {t.aboutVersion, kExpected.about2},
        {t.invalidNumber, kExpected.invalidNumber},
        {t.noEarlierValues, kExpected.noEarlierValues},
        {t.inputNumber, kExpected.inputNumber},
        {t.moreResults, kExpected.moreResults},
        {t.inputDepth, kExpected.inputDepth},
        {t.inputOffset, kExpected.inputOffset},
        {t.notSupported, kExpected.notSupported},
        {t.accessDenied, kExpected.accessDenied},
        {t.fontName, kExpected.font},
    };
    for (const auto& [shown, expected] : rows) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(shown, Bytes(expected));
    }
}

TEST_F(BuildTextsTest, TheAddressListShowsTheBuildsTexts) {
    const TextTable& t = Texts();
    const std::pair<const std::string&, const char*> rows[] = {
        {t.columnDescription, kList.columns[0]},  {t.columnAddress, kList.columns[1]},
        {t.columnType, kList.columns[2]},         {t.columnValue, kList.columns[3]},
        {t.columnHold, kList.columns[4]},         {t.inputDescription, kList.inputDescription},
        {t.invalidAddress, kList.invalidAddress}, {t.invalidAddressList, kList.invalidAddressList},
        {t.entriesSkipped, kList.entriesSkipped}, {t.notSaved, kList.notSaved},
        {t.addressListFilter, kList.filter},
    };
    for (const auto& [shown, expected] : rows) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(shown, Bytes(expected));
    }

    // The panel's headers and a type as it shows them, and the prompts of
    // Add Address with the notice of what does not parse.
    api_.AddProcess(0x20, "p").AddRegion(0x00400000, 0x1000, target::PAGE_READWRITE);
    Form().State().TargetPid = 0x20;
    Trigger(Form(), "miBytes2");
    Trigger(Form(), "miUnsigned");
    Trigger(Form(), "miBigEndian");
    dialogs_.AnswerQuery("400010");
    dialogs_.AnswerQuery("");
    Trigger(Form(), "miAddAddress");
    dialogs_.AnswerQuery("[400010");
    dialogs_.AnswerNotice(NoticeAnswer::Ok);
    Trigger(Form(), "miAddAddress");
    const auto prompts = dialogs_.CallsOf<QueryCall>();
    ASSERT_EQ(prompts.size(), 3u);
    EXPECT_EQ(prompts[1].prompt, Bytes(kList.inputDescription));
    ASSERT_EQ(dialogs_.CallsOf<NoticeCall>().size(), 1u);
    EXPECT_EQ(dialogs_.CallsOf<NoticeCall>()[0].message, Bytes(kList.invalidAddress));
    auto* panel = Form().findChild<QTableView*>("lvAddressList");
    ASSERT_NE(panel, nullptr);
    for (int column = 0; column < 5; ++column) {
        EXPECT_EQ(Shown(panel->model()->headerData(column, Qt::Horizontal).toString()),
                  Bytes(kList.columns[column]));
    }
    EXPECT_EQ(Shown(panel->model()->index(0, 2).data().toString()),
              Bytes(kList.typeUnsignedBigEndian));
}

TEST_F(BuildTextsTest, TheWindowFontResolvesAndSetsTheRowHeight) {
    const QFont font = Form().centralWidget()->font();
    // This is the family asked for; the one Qt actually found is checked through QFontInfo below.
    EXPECT_EQ(Shown(font.family()), Bytes(kExpected.font));
    // pixelSize() gives -1 for a font sized in points, so this also proves that the size was set
    // in pixels.
    EXPECT_EQ(font.pixelSize(), 12);
    // A prefix is enough because Qt may add the foundry in brackets after the family name.
    EXPECT_TRUE(QFontInfo(font).family().startsWith(kExpected.fontFamilyUsed))
        << QFontInfo(font).family().toStdString();
    auto* check = Form().findChild<QLabel*>("lbCheck");
    // Shrinks or grows the label to its size hint, so that its height comes from its font and not
    // from the layout.
    check->adjustSize();
    EXPECT_EQ(check->height(), QFontMetrics(font).height());
}

}  // namespace
}  // namespace kova::testing
