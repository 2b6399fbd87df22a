// The forward search from the view and the range search with its result list.
#include <QListWidget>

#include "core/codecs.h"
#include "core/range_text.h"
#include "search/scan_engine.h"
#include "ui/main_form.h"
#include "ui/overlay_list.h"
#include "ui/qt_text.h"

namespace kova {

// Asks for a pattern and looks for it, either forward from the view or through the search range.
// AskPattern leaves the bytes and their length in state_, where both kinds of search and Search
// Next read them, so a pattern typed for one is offered to the others. The range search starts a
// list when there is none and narrows the existing one otherwise. While a scan runs,
// ShowSearchProgress shows the address in the title and gives the holds their turn.
bool TMainForm::AskPattern(const QAction* item, edit::TextForm form) {
    const bool hex = form == edit::TextForm::Hex;
    const auto current = state_.PatternBytes();
    std::string text = hex ? BytesToHex(current) : BytesToText(current);
    if (!services_.dialogs.QueryText(
            CaptionOf(item), hex ? services_.texts.inputHex : services_.texts.inputString, text)) {
        return false;
    }
    const auto buffer = state_.PatternBuffer();
    if (buffer.empty()) {
        return false;  // the program is ending; the pattern is gone
    }
    // The conversion overwrites the earlier pattern. A length of 0 still returns true here, so
    // callers check PatternLength before they search.
    state_.PatternLength = hex ? HexToBytes(text, buffer) : TextToBytes(text, buffer);
    return true;
}

void TMainForm::ShowSearchProgress(Address address) {
    services_.title.Set(state_.Space.Hex(address));
    // The search blocks the holds' timer; they take their turn here instead.
    if (!holds_->Empty() && holdPace_.Wait().count() == 0) {
        // Marks the pace as shown, so the progress calls that follow skip the holds until the wait
        // has run out again.
        tmHoldTimer();
    }
}

void TMainForm::miSearchHexClick() {
    if (AskPattern(miSearchHex_, edit::TextForm::Hex) && state_.PatternLength > 0) {
        SearchForward();
    }
}

void TMainForm::miSearchStringClick() {
    if (AskPattern(miSearchString_, edit::TextForm::Display) && state_.PatternLength > 0) {
        SearchForward();
    }
}

// Repeats the last pattern without asking, and does nothing before one was entered.
void TMainForm::miSearchNextClick() {
    if (state_.PatternLength > 0) {
        SearchForward();
    }
}

void TMainForm::SearchForward() {
    const auto pattern = state_.PatternBytes();
    if (pattern.empty()) {
        return;
    }
    const search::ForwardSearchResult result =
        search::SearchForward(services_.api, state_.TargetPid, state_.Space, state_.ViewAddress,
                              pattern, [this](Address address) { ShowSearchProgress(address); });
    if (!result.opened) {
        return;
    }
    services_.title.Set("KOVA");
    if (result.hit) {
        // RefreshView rounds this down to a row of 16 bytes: a hit at 0x401237 shows the row
        // 0x401230, and the exact address is not kept.
        state_.ViewAddress = *result.hit;
        RefreshView();
    } else {
        services_.dialogs.ShowNotice(services_.texts.notFound, NoticeButtons::Ok);
    }
}

void TMainForm::miRangeSearchHexClick() {
    if (AskPattern(miRangeSearchHex_, edit::TextForm::Hex) && state_.PatternLength > 0) {
        RangeSearch();
    }
}

void TMainForm::miRangeSearchStringClick() {
    if (AskPattern(miRangeSearchString_, edit::TextForm::Display) && state_.PatternLength > 0) {
        RangeSearch();
    }
}

void TMainForm::RangeSearch() {
    const auto pattern = state_.PatternBytes();
    if (pattern.empty()) {
        return;
    }
    // An address list refined down to nothing counts as no list, so the next search scans the
    // range afresh. A number store counts as a list whatever its size.
    if (state_.Results.empty() && !numbers_) {
        const search::RangeSearchResult found = search::RangeSearchFirstPass(
            services_.api, state_.TargetPid, state_.Space, state_.SearchRange, pattern,
            [this](Address address) { ShowSearchProgress(address); });
        if (!found.opened) {
            return;
        }
        // Taken before the notice about the limit, so the list is already filled when the user
        // answers it.
        TakeList(found.results, std::nullopt, true);
        if (found.tooManyAt) {
            // Captioned with the address of the piece where the limit was
            // reached, which the title bar shows for as long as the notice
            // is open.
            services_.title.Set(state_.Space.Hex(*found.tooManyAt));
            ShowTitleNow();
            services_.dialogs.ShowNotice(services_.texts.tooManyResults, NoticeButtons::Ok);
        }
    } else if (numbers_) {
        // Does its own TakeList, unlike the address branch below.
        if (!RefineNumbersByPattern(pattern)) {
            return;
        }
    } else {
        const search::RefineResult refined = search::RefineResults(
            services_.api, state_.TargetPid, state_.Space, state_.Results, pattern);
        if (!refined.opened) {
            return;
        }
        TakeList(refined.kept, std::nullopt, false);
    }
    // Set after the notice has closed, since the title carries its address until then.
    services_.title.Set("KOVA");
    ShowOverlay(lbResults_);
}

}  // namespace kova
