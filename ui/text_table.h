// Every text the program shows, in the build's code page. Each program links
// exactly one definition of Texts(): the English or the Japanese table.
#pragma once

#include <string>

namespace kova {

struct TextTable {
    std::string codePage;  // iconv name of the build's code page
    std::string fontName;
    // An installed family that stands in for fontName where the system has
    // no font of that name; empty when fontconfig finds one by itself.
    std::string fontSubstitute;
    int fontPixelHeight = 12;

    // Window and menus.
    std::string windowCaption;
    std::string miFile, miOpenProcess, miOpenProcessNT, miLoadFromFile, miSaveToFile,
        miOpenAddressList, miSaveAddressList, miQuit;
    std::string miEdit, miEditHex, miEditString, miEditNumber, miHoldNumber, miHeldNumbers,
        miAddAddress;
    std::string miSearch, miJump, miSearchHex, miSearchString, miSearchNext, miClearResults,
        miShowResults, miRangeSearchHex, miRangeSearchString, miRangeSearchNumber, miUndoResults,
        miPointerScan, miPointerRescan, miFindWhatWrites, miFindWhatAccesses, miFoundInstructions,
        miStopFinding;
    std::string miSettings, miFont, miPriority, miNormal, miIdle, miHigh, miRealtime, miRange,
        miInitialize, miWatch, mi64BitView, miAddressList;
    // The Number submenu: the six types in menu order, then the three checks.
    std::string miNumber;
    std::string miByte1, miBytes2, miBytes4, miBytes8, miFloat, miDouble;
    std::string miUnsigned, miBigEndian, miEveryByte;
    std::string miHelp, miHelpMe, miAbout;

    // Prompts, list items and notices.
    std::string inputAddress, inputMaxProcessId, inputHex, inputString, inputNumber;
    std::string rangeFrom, rangeTo;
    std::string listCancel, listOther;
    std::string systemPrefix;  // name of a process whose name was not found
    std::string fileFilter;    // "description|pattern|description|pattern"
    std::string sizeMismatch, overwrite, tooManyResults, notFound, notEnoughSpace;
    std::string invalidNumber, noEarlierValues;
    // The pointer scan's prompts for how deep a chain goes and how far one
    // level's offset reaches.
    std::string inputDepth, inputOffset;
    // The finds of what writes or reads a value: no hardware breakpoint to
    // be had, or the process may not be watched.
    std::string notSupported, accessDenied;

    // The address list: its columns, its prompt, its files and their
    // notices ("%1" in entriesSkipped stands for how many).
    std::string columnDescription, columnAddress, columnType, columnValue, columnHold;
    std::string inputDescription, invalidAddress, invalidAddressList, entriesSkipped, notSaved;
    std::string addressListFilter;  // as fileFilter
    // The last item of a number list that holds more than it shows: "%1"
    // stands for how many more.
    std::string moreResults;
    std::string help;
    // The help's lines on which view a chosen process opens in.
    std::string helpViews;
    std::string aboutTitle, aboutVersion, aboutAuthor, aboutWeb;

    // Dialog buttons.
    std::string buttonOk, buttonCancel, buttonYes, buttonNo;
};

// The table of this build.
const TextTable& Texts();

// A text of the table with "%1" in it, that mark replaced by value.
inline std::string Filled(std::string text, const std::string& value) {
    if (const auto at = text.find("%1"); at != std::string::npos) {
        text.replace(at, 2, value);
    }
    return text;
}

}  // namespace kova
