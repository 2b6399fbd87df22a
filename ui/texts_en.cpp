// The English build: Windows-1252, whose own texts are plain ASCII.
#include "ui/text_table.h"

namespace kova {

const TextTable& Texts() {
    static const TextTable table = [] {
        TextTable t;
        t.codePage = "CP1252";
        t.fontName = "Courier";
        t.fontPixelHeight = 12;

        t.windowCaption = "KOVA";
        t.miFile = "File";
        t.miOpenProcess = "Open Process";
        t.miOpenProcessNT = "Open Process NT";
        t.miLoadFromFile = "Load From File";
        t.miSaveToFile = "Save To File";
        t.miOpenAddressList = "Open Address List";
        t.miSaveAddressList = "Save Address List";
        t.miQuit = "Quit";
        t.miEdit = "Edit";
        t.miEditHex = "Edit Hex";
        t.miEditString = "Edit String";
        t.miEditNumber = "Edit Number";
        t.miHoldNumber = "Hold Number";
        t.miHeldNumbers = "Held Numbers";
        t.miAddAddress = "Add Address";
        t.miSearch = "Search";
        t.miJump = "Jump";
        t.miSearchHex = "Search Hex";
        t.miSearchString = "Search String";
        t.miSearchNext = "Search Next";
        t.miClearResults = "Clear Result(s)";
        t.miShowResults = "Show Result(s)";
        t.miRangeSearchHex = "Range Search Hex";
        t.miRangeSearchString = "Range Search String";
        t.miRangeSearchNumber = "Range Search Number";
        t.miUndoResults = "Undo Result(s)";
        t.miPointerScan = "Pointer Scan";
        t.miPointerRescan = "Pointer Rescan";
        t.miFindWhatWrites = "Find What Writes";
        t.miFindWhatAccesses = "Find What Accesses";
        t.miFoundInstructions = "Found Instructions";
        t.miStopFinding = "Stop Finding";
        t.miSettings = "Settings";
        t.miFont = "Font";
        t.miPriority = "Priority";
        t.miNormal = "Normal";
        t.miIdle = "Idle";
        t.miHigh = "High";
        t.miRealtime = "Realtime";
        t.miRange = "Range";
        t.miInitialize = "Initialize";
        t.miWatch = "Watch";
        t.mi64BitView = "64-bit View";
        t.miAddressList = "Address List";
        t.miNumber = "Number";
        t.miByte1 = "1 Byte";
        t.miBytes2 = "2 Bytes";
        t.miBytes4 = "4 Bytes";
        t.miBytes8 = "8 Bytes";
        t.miFloat = "Float";
        t.miDouble = "Double";
        t.miUnsigned = "Unsigned";
        t.miBigEndian = "Big Endian";
        t.miEveryByte = "Every Byte";
        t.miHelp = "Help";
        t.miHelpMe = "Help";
        t.miAbout = "About";

        t.inputAddress = "Input Address";
        t.inputMaxProcessId = "Input Max Process ID";
        t.inputHex = "Input Hex";
        t.inputString = "Input String";
        t.inputNumber = "Input Number";
        t.rangeFrom = "Range(From)";
        t.rangeTo = "Range(To)";
        t.listCancel = "Cancel";
        t.listOther = "Other";
        t.systemPrefix = "System(";
        t.fileFilter = "Binary Files (*.bin)|*.bin|All Files (*.*)|*.*";
        t.sizeMismatch = "Size Mismatch";
        t.overwrite = "Overwrite?";
        t.tooManyResults = "Too Many Results";
        t.notEnoughSpace = "Not Enough Space";
        t.notFound = "Not Found";
        t.invalidNumber = "Invalid Number";
        t.noEarlierValues = "No Earlier Values";
        t.inputDepth = "Input Depth";
        t.inputOffset = "Input Offset";
        t.notSupported = "Not Supported";
        t.accessDenied = "Access Denied";
        t.columnDescription = "Description";
        t.columnAddress = "Address";
        t.columnType = "Type";
        t.columnValue = "Value";
        t.columnHold = "Hold";
        t.inputDescription = "Input Description";
        t.invalidAddress = "Invalid Address";
        t.invalidAddressList = "Invalid Address List";
        t.entriesSkipped = "%1 Entries Skipped";
        t.notSaved = "Not Saved";
        t.addressListFilter =
            "KOVA Address List (*.kovalist)|*.kovalist|"
            "Cheat Engine Table (*.CT *.ct)|*.CT;*.ct|All Files (*)|*";
        t.moreResults = "(%1 more)";
        t.help = "Help me, please!";
        t.helpViews =
            "A process that maps anything at or above 4 GiB,\n"
            "as every 64-bit program does, opens in the 64-bit view;\n"
            "one that maps only below 4 GiB, a 32-bit program,\n"
            "in the 32-bit view. 64-bit View (Ctrl+D) switches by hand.";
        t.aboutTitle = "Title: KOVA";
        t.aboutVersion = "Version: 0.1.1";
        t.aboutAuthor = "Author: the KOVA developers, 2026";
        t.aboutWeb = "Web: https://kova.example.org/";

        t.buttonOk = "OK";
        t.buttonCancel = "Cancel";
        t.buttonYes = "&Yes";
        t.buttonNo = "&No";
        return t;
    }();
    return table;
}

}  // namespace kova
