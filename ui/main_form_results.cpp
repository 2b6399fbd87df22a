// The result list: what it shows, Range Search Number's passes into it,
// and going back through the lists of earlier passes.
#include <QAction>
#include <QMenu>

#include "core/number_expression.h"
#include "search/number_passes.h"
#include "search/scan_engine.h"
#include "ui/main_form.h"
#include "ui/overlay_list.h"

namespace kova {

namespace {

// Number results the list shows at most; an item after them tells how many
// more the store holds.
constexpr std::size_t kShownNumbers = 2000;

// The most of a list kept for Undo that stays in memory.
constexpr std::uint64_t kEarlierListMemory = 64 * 1024;

// Replaces the first mark in the text; a text without the mark comes back unchanged.
std::string Replaced(std::string text, std::string_view mark, const std::string& by) {
    if (const auto at = text.find(mark); at != std::string::npos) {
        text.replace(at, mark.size(), by);
    }
    return text;
}

}  // namespace

// Fills the list from numbers_ when it is set and from state_.Results otherwise. TakeList fills
// one of the two at most, so a number list and an address list are not mixed.
void TMainForm::ShowResults() {
    std::vector<ListItem> items{CancelItem()};
    auto entry = [&](Address address, const std::string& text) {
        items.push_back({ItemKind::Entry,
                         QtText(text),
                         QVariant::fromValue(static_cast<qulonglong>(address)),
                         {}});
    };
    if (numbers_) {
        for (const search::NumberResult& result : numbers_->First(kShownNumbers)) {
            entry(result.address, state_.Space.Hex(result.address) + "  " +
                                      FormatNumber(numbers_->format(), result.value));
        }
        if (numbers_->size() > kShownNumbers) {
            const std::string more = std::to_string(numbers_->size() - kShownNumbers);
            // Made a Cancel item, so a click on it closes the list without moving the view. With
            // 2500 results the list shows 2000 and this item says 500.
            items.push_back({ItemKind::Cancel,
                             QtText(Replaced(services_.texts.moreResults, "%1", more)),
                             {},
                             {}});
        }
    } else {
        for (const Address address : state_.Results) {
            entry(address, state_.Space.Hex(address));
        }
    }
    lbResults_->Fill(items);
}

// Makes the outcome of a pass the current list. A first pass starts a new history; a later one
// pushes the list it replaces onto earlierLists_, from where Undo takes it back. Callers get here
// after a pass has succeeded, so a failed one changes neither the list nor the history.
void TMainForm::TakeList(std::vector<Address> addresses, std::optional<search::NumberStore> numbers,
                         bool firstPass) {
    if (firstPass) {
        earlierLists_.clear();
    } else {
        // Kept for Undo only: a large list waits in its file, so memory
        // does not grow with the passes. A list that cannot move stays
        // readable where it is.
        if (numbers_ && numbers_->MemoryBytes() > kEarlierListMemory) {
            numbers_->MoveToFile();
        }
        earlierLists_.push_back({std::move(state_.Results), std::move(numbers_)});
    }
    state_.Results = std::move(addresses);
    // Must follow the push above: an optional that was moved from still reports a value, and
    // numbers_ would look like a live store.
    numbers_ = std::move(numbers);
    ShowResults();
    EnableNumberSettings();
}

// Locks the type and check items while a number list exists, because its values were stored in one
// format and later passes use that format. Call it after each change of numbers_, or the menu
// stays locked or open wrongly.
void TMainForm::EnableNumberSettings() {
    const bool enabled = !numbers_.has_value();
    for (QAction* item : miNumberTypes_) {
        item->setEnabled(enabled);
    }
    for (QAction* item : {miUnsigned_, miBigEndian_, miEveryByte_}) {
        item->setEnabled(enabled);
    }
}

void TMainForm::miClearResultsClick() {
    state_.Results.clear();
    numbers_.reset();
    // With both lists and the history empty, the next range search is a first pass again and Undo
    // has nothing to return to.
    earlierLists_.clear();
    ShowResults();
    EnableNumberSettings();
}

void TMainForm::miUndoResultsClick() {
    if (earlierLists_.empty()) {
        return;
    }
    // A reference into the vector: both members have to be moved out before pop_back destroys the
    // element. The list being replaced is not kept, so an undo cannot itself be undone.
    ResultList& earlier = earlierLists_.back();
    state_.Results = std::move(earlier.addresses);
    numbers_ = std::move(earlier.numbers);
    earlierLists_.pop_back();
    ShowResults();
    EnableNumberSettings();
    ShowOverlay(lbResults_);
}

void TMainForm::miRangeSearchNumberClick() {
    std::string text = numberText_;
    if (!services_.dialogs.QueryText(CaptionOf(miRangeSearchNumber_), services_.texts.inputNumber,
                                     text)) {
        return;
    }
    // Kept before the text is parsed, so a mistyped expression is offered again for correction.
    numberText_ = text;
    // A refining pass reads the text in the format of the stored values, not in that of the menu.
    const NumberFormat format = numbers_ ? numbers_->format() : state_.Number;
    const auto expression = ParseNumberExpression(text, format);
    if (!expression) {
        services_.dialogs.ShowNotice(services_.texts.invalidNumber, NoticeButtons::Ok);
        return;
    }
    // Operators that compare with the earlier value need a store; a list from a pattern search has
    // addresses alone.
    if (NeedsEarlier(expression->op) && !numbers_) {
        services_.dialogs.ShowNotice(services_.texts.noEarlierValues, NoticeButtons::Ok);
        return;
    }
    // Three cases follow: no list scans the search range, a number list is refined against its
    // stored values, and an address list is read at its addresses and gains a store through
    // TakeList.
    const bool firstPass = !numbers_ && state_.Results.empty();
    const search::ScanSettings scan{
        .progress = [this](Address address) { ShowSearchProgress(address); }};
    search::NumberPass pass;
    if (firstPass) {
        pass = search::NumberFirstPass(services_.api, state_.TargetPid, state_.Space,
                                       state_.SearchRange, *expression, state_.EveryByte, scan,
                                       services_.stores);
    } else if (numbers_) {
        pass = search::NumberRefinePass(services_.api, state_.TargetPid, state_.Space, *numbers_,
                                        *expression, scan, services_.stores);
    } else {
        pass = search::NumberRefineAddresses(services_.api, state_.TargetPid, state_.Space,
                                             state_.Results, *expression, scan, services_.stores);
    }
    using Outcome = search::NumberPass::Outcome;
    if (pass.outcome == Outcome::NotOpened) {
        return;
    }
    services_.title.Set(services_.texts.windowCaption);
    switch (pass.outcome) {
        case Outcome::Done:
            // The address list is passed empty because the store holds the addresses too.
            TakeList({}, std::move(pass.store), firstPass);
            ShowOverlay(lbResults_);
            break;
        case Outcome::NotEnoughSpace:
        // Both failures share one notice, and as TakeList is not called the earlier list stays in
        // place.
        case Outcome::WriteFailed:
            services_.dialogs.ShowNotice(services_.texts.notEnoughSpace, NoticeButtons::Ok);
            break;
        default:
            break;  // the target is gone: the list stays as it was
    }
}

// Needs numbers_ to be set. The kept addresses replace the store, which unlocks the number
// settings; Undo brings the values back. A false result means the target could not be opened and
// the list is unchanged.
bool TMainForm::RefineNumbersByPattern(std::span<const std::uint8_t> pattern) {
    const search::RefineResult refined =
        search::RefineResults(services_.api, state_.TargetPid, state_.Space,
                              search::NumberResultAddresses(*numbers_), pattern);
    if (refined.opened) {
        TakeList(refined.kept, std::nullopt, false);
    }
    return refined.opened;
}

// ShowView calls this after the switch, so End() is that of the new view. It trims the number
// store and the lists kept for Undo; a kept list may become empty and still takes one Undo step.
void TMainForm::KeepResultsTheViewNames() {
    const Address end = state_.Space.End();
    // A store the view names whole is kept as it is; one that cannot be
    // rewritten is dropped.
    auto keep = [&](std::optional<search::NumberStore>& numbers) {
        if (!numbers) {
            return;
        }
        auto below = search::NumberResultsBelow(*numbers, end, services_.stores);
        if (!below || below->size() != numbers->size()) {
            numbers = std::move(below);
        }
    };
    keep(numbers_);
    for (ResultList& earlier : earlierLists_) {
        std::erase_if(earlier.addresses, [end](Address address) { return address >= end; });
        keep(earlier.numbers);
    }
    EnableNumberSettings();
}

}  // namespace kova
