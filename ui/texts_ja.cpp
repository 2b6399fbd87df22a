// The Japanese build: Shift-JIS (code page 932). The texts are written here
// in UTF-8 for the reader and turned into code-page bytes once, on first use.
#include "core/code_page.h"
#include "ui/text_table.h"

namespace kova {

const TextTable& Texts() {
    static const TextTable table = [] {
        const CodePage cp("CP932");
        auto s = [&cp](const char* utf8) { return cp.FromUtf8(utf8); };
        TextTable t;
        t.codePage = "CP932";
        t.fontName = s("ＭＳ ゴシック");
        t.fontSubstitute = "IPAGothic";
        t.fontPixelHeight = 12;

        t.windowCaption = "KOVA";
        t.miFile = s("ファイル");
        t.miOpenProcess = s("プロセスを開く");
        t.miOpenProcessNT = s("プロセスを開く NT");
        t.miLoadFromFile = s("ファイルから読み込む");
        t.miSaveToFile = s("ファイルへ書き出す");
        t.miOpenAddressList = s("アドレスリストを開く");
        t.miSaveAddressList = s("アドレスリストを保存");
        t.miQuit = s("終了");
        t.miEdit = s("編集");
        t.miEditHex = s("16進数で編集");
        t.miEditString = s("文字列で編集");
        t.miEditNumber = s("数値で編集");
        t.miHoldNumber = s("数値を固定");
        t.miHeldNumbers = s("固定中の数値");
        t.miAddAddress = s("アドレスを追加");
        t.miSearch = s("検索");
        t.miJump = s("ジャンプ");
        t.miSearchHex = s("16進数で検索");
        t.miSearchString = s("文字列で検索");
        t.miSearchNext = s("次を検索");
        t.miClearResults = s("結果を消去");
        t.miShowResults = s("結果を表示");
        t.miRangeSearchHex = s("16進数で範囲内検索");
        t.miRangeSearchString = s("文字列で範囲内検索");
        t.miRangeSearchNumber = s("数値で範囲内検索");
        t.miUndoResults = s("結果を元に戻す");
        t.miPointerScan = s("ポインタ検索");
        t.miPointerRescan = s("ポインタ再検索");
        t.miFindWhatWrites = s("書き込む命令を探す");
        t.miFindWhatAccesses = s("アクセスする命令を探す");
        t.miFoundInstructions = s("見つかった命令");
        t.miStopFinding = s("探すのをやめる");
        t.miSettings = s("設定");
        t.miFont = s("フォント");
        t.miPriority = s("優先順位");
        t.miNormal = s("通常");
        t.miIdle = s("低");
        t.miHigh = s("高");
        t.miRealtime = s("最高");
        t.miRange = s("範囲");
        t.miInitialize = s("初期化");
        t.miWatch = s("監視");
        t.mi64BitView = s("64ビット表示");
        t.miAddressList = s("アドレスリスト");
        t.miNumber = s("数値");
        t.miByte1 = s("1バイト");
        t.miBytes2 = s("2バイト");
        t.miBytes4 = s("4バイト");
        t.miBytes8 = s("8バイト");
        t.miFloat = s("単精度実数");
        t.miDouble = s("倍精度実数");
        t.miUnsigned = s("符号なし");
        t.miBigEndian = s("ビッグエンディアン");
        t.miEveryByte = s("全バイト位置");
        t.miHelp = s("ヘルプ");
        t.miHelpMe = s("ヘルプ");
        t.miAbout = s("情報");

        t.inputAddress = s("アドレスを入力");
        t.inputMaxProcessId = s("最大プロセスIDを入力");
        t.inputHex = s("16進数を入力");
        t.inputString = s("文字列を入力");
        t.inputNumber = s("数値を入力");
        t.rangeFrom = s("範囲(自)");
        t.rangeTo = s("範囲(至)");
        t.listCancel = s("キャンセル");
        t.listOther = s("その他");
        t.systemPrefix = s("システム(");
        t.fileFilter = s("バイナリファイル (*.bin)|*.bin|全てのファイル (*.*)|*.*");
        t.sizeMismatch = s("サイズが一致しません");
        t.overwrite = s("上書きしますか?");
        t.tooManyResults = s("結果が多すぎます");
        t.notEnoughSpace = s("空き容量が足りません");
        t.notFound = s("見つかりません");
        t.invalidNumber = s("数値が正しくありません");
        t.noEarlierValues = s("前回の値がありません");
        t.inputDepth = s("深さを入力");
        t.inputOffset = s("オフセットを入力");
        t.notSupported = s("サポートされていません");
        t.accessDenied = s("アクセスが拒否されました");
        t.columnDescription = s("説明");
        t.columnAddress = s("アドレス");
        t.columnType = s("型");
        t.columnValue = s("値");
        t.columnHold = s("固定");
        t.inputDescription = s("説明を入力");
        t.invalidAddress = s("アドレスが正しくありません");
        t.invalidAddressList = s("アドレスリストが正しくありません");
        t.entriesSkipped = s("%1 件を読み飛ばしました");
        t.notSaved = s("保存できませんでした");
        t.addressListFilter =
            s("KOVA アドレスリスト (*.kovalist)|*.kovalist|"
              "Cheat Engine テーブル (*.CT *.ct)|*.CT;*.ct|全てのファイル (*)|*");
        t.moreResults = s("(他 %1 件)");
        t.help = s("助けて!");
        t.helpViews =
            s("4 GiB以上に何かを置くプロセス(64ビットのプログラムはすべて)は\n"
              "64ビット表示で、4 GiB未満にだけ置くプロセス(32ビットのプログラム)は\n"
              "32ビット表示で開きます。64ビット表示(Ctrl+D)で切り替えられます。");
        t.aboutTitle = s("タイトル: KOVA");
        t.aboutVersion = s("バージョン: 0.1.1");
        t.aboutAuthor = s("作者: KOVA 開発チーム, 2026");
        t.aboutWeb = "Web: https://kova.example.org/";

        t.buttonOk = "OK";
        t.buttonCancel = s("ｷｬﾝｾﾙ");
        t.buttonYes = s("はい(&Y)");
        t.buttonNo = s("いいえ(&N)");
        return t;
    }();
    return table;
}

}  // namespace kova
