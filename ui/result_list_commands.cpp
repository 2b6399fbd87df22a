#include "ui/result_list_commands.h"

#include <QAction>

#include "core/address_expression.h"
#include "core/number_expression.h"
#include "search/number_passes.h"
#include "search/scan_engine.h"
#include "ui/overlay_list.h"

namespace kova {

namespace {

// Number results and chains the list shows at most; an item after them
// tells how many more the store holds.
constexpr std::size_t kShownNumbers = 2000;

}  // namespace

ResultListCommands::ResultListCommands(WindowLink link, OverlayList* list,
                                       std::function<void(const search::ResultHistory&)> listed,
                                       QObject* parent)
    : QObject(parent), link_(std::move(link)), list_(list), listed_(std::move(listed)) {
    connect(list_, &QListWidget::currentRowChanged, this, [this] { lbResultsClick(); });
    ShowResults();
}

void ResultListCommands::ShowResults() {
    const AddressSpace& space = link_.state.Space;
    std::vector<ListItem> items{
        {ItemKind::Cancel, link_.QtText(link_.services.texts.listCancel), {}, {}}};
    auto entry = [&](Address address, const std::string& text) {
        items.push_back({ItemKind::Entry,
                         link_.QtText(text),
                         QVariant::fromValue(static_cast<qulonglong>(address)),
                         {}});
    };
    auto more = [&](std::uint64_t held) {
        if (held > kShownNumbers) {
            const std::string count = std::to_string(held - kShownNumbers);
            items.push_back({ItemKind::Cancel,
                             link_.QtText(Filled(link_.services.texts.moreResults, count)),
                             {},
                             {}});
        }
    };
    if (const search::ChainStore* chains = history_.Chains()) {
        // Each as the address list writes it, module names in the system's
        // UTF-8; the item keeps the text a choice adds.
        for (const AddressExpression& chain : chains->First(kShownNumbers)) {
            const std::string text = FormatAddressExpression(chain, space);
            if (!text.empty()) {
                items.push_back({ItemKind::Entry,
                                 QString::fromStdString(text),
                                 QVariant(QByteArray::fromStdString(text)),
                                 {}});
            }
        }
        more(chains->size());
    } else if (const search::NumberStore* numbers = history_.Numbers()) {
        for (const search::NumberResult& result : numbers->First(kShownNumbers)) {
            entry(result.address,
                  space.Hex(result.address) + "  " + FormatNumber(numbers->format(), result.value));
        }
        more(numbers->size());
    } else {
        for (const Address address : history_.Addresses()) {
            entry(address, space.Hex(address));
        }
    }
    list_->Fill(items);
}

void ResultListCommands::Changed() {
    ShowResults();
    if (listed_) {
        listed_(history_);
    }
}

void ResultListCommands::TakeChains(search::ChainStore chains) {
    // A rescan narrows the chains listed; a scan starts from an address,
    // not from the list, yet Undo still brings that list back. Over an
    // empty history there is nothing to bring back.
    history_.Take(std::move(chains), history_.Empty() && !history_.CanUndo());
    Changed();
}

bool ResultListCommands::NextIsFirstPass() const {
    // Chains are no addresses a range search could narrow.
    return history_.Empty() || history_.Chains() != nullptr;
}

void ResultListCommands::Take(std::vector<Address> addresses,
                              std::optional<search::NumberStore> numbers, bool firstPass) {
    // A first pass over listed chains leaves them for Undo: a rescan needs
    // the value's new address, which such a pass finds.
    history_.Take(std::move(addresses), std::move(numbers),
                  firstPass && history_.Chains() == nullptr);
    Changed();
}

void ResultListCommands::ShowProgress(Address address) {
    link_.services.title.Set(link_.state.Space.Hex(address));
}

void ResultListCommands::miClearResultsClick() {
    history_.Clear();
    Changed();
}

void ResultListCommands::miShowResultsClick() {
    link_.showOverlay(list_);
}

void ResultListCommands::miUndoResultsClick() {
    if (!history_.Undo()) {
        return;
    }
    Changed();
    link_.showOverlay(list_);
}

void ResultListCommands::ProcessChanged() {
    if (history_.Chains() == nullptr) {
        miClearResultsClick();
        return;
    }
    // The chains name their places by module and pointer, which the new
    // process may hold again; the lists before them were the old one's.
    history_.ForgetEarlier();
    Changed();
}

void ResultListCommands::ViewChanged() {
    history_.KeepBelow(link_.state.Space.End(), link_.services.stores);
    Changed();
}

void ResultListCommands::lbResultsClick() {
    if (list_->CurrentKind() == ItemKind::Entry && history_.Chains() != nullptr) {
        // A chain goes to the address list; the view and the list stay.
        const std::string chain = list_->CurrentValue().toByteArray().toStdString();
        list_->hide();
        if (chainChosen_) {
            chainChosen_(chain);
        }
        link_.refreshView();
        return;
    }
    if (list_->CurrentKind() == ItemKind::Entry) {
        link_.ChooseAddress(list_->CurrentValue().toULongLong());
    } else {
        link_.refreshView();
    }
    list_->hide();
}

void ResultListCommands::miRangeSearchNumberClick(const QAction* item) {
    const MainFormServices& services = link_.services;
    ProgramState& state = link_.state;
    std::string text = numberText_;
    if (!services.dialogs.QueryText(link_.CaptionOf(item), services.texts.inputNumber, text)) {
        return;
    }
    numberText_ = text;
    const search::NumberStore* numbers = history_.Numbers();
    const NumberFormat format = numbers != nullptr ? numbers->format() : state.Number;
    const auto expression = ParseNumberExpression(text, format);
    if (!expression) {
        services.dialogs.ShowNotice(services.texts.invalidNumber, NoticeButtons::Ok);
        return;
    }
    if (NeedsEarlier(expression->op) && numbers == nullptr) {
        services.dialogs.ShowNotice(services.texts.noEarlierValues, NoticeButtons::Ok);
        return;
    }
    const bool firstPass = NextIsFirstPass();
    const search::ScanSettings scan{.progress = [this](Address address) { ShowProgress(address); }};
    search::NumberPass pass;
    if (firstPass) {
        pass =
            search::NumberFirstPass(services.api, state.TargetPid, state.Space, state.SearchRange,
                                    *expression, state.EveryByte, scan, services.stores);
    } else if (numbers != nullptr) {
        pass = search::NumberRefinePass(services.api, state.TargetPid, state.Space, *numbers,
                                        *expression, scan, services.stores);
    } else {
        pass =
            search::NumberRefineAddresses(services.api, state.TargetPid, state.Space,
                                          history_.Addresses(), *expression, scan, services.stores);
    }
    using Outcome = search::NumberPass::Outcome;
    if (pass.outcome == Outcome::NotOpened) {
        return;
    }
    services.title.Set(services.texts.windowCaption);
    switch (pass.outcome) {
        case Outcome::Done:
            if (pass.store->size() == 0) {
                // Said, not just shown as an empty list: an empty list reads
                // as a value that is not there. Undo still brings back the
                // list it narrowed.
                Take({}, std::nullopt, firstPass);
                services.dialogs.ShowNotice(services.texts.notFound, NoticeButtons::Ok);
                break;
            }
            Take({}, std::move(pass.store), firstPass);
            link_.showOverlay(list_);
            break;
        case Outcome::NotEnoughSpace:
        case Outcome::WriteFailed:
            services.dialogs.ShowNotice(services.texts.notEnoughSpace, NoticeButtons::Ok);
            break;
        default:
            break;  // the target is gone: the list stays as it was
    }
}

bool ResultListCommands::RefineNumbersByPattern(std::span<const std::uint8_t> pattern) {
    const ProgramState& state = link_.state;
    const search::RefineResult refined =
        search::RefineResults(link_.services.api, state.TargetPid, state.Space,
                              search::NumberResultAddresses(*history_.Numbers()), pattern);
    if (refined.opened) {
        Take(refined.kept, std::nullopt, false);
    }
    return refined.opened;
}

void ResultListCommands::RangeSearch(std::span<const std::uint8_t> pattern) {
    if (pattern.empty()) {
        return;
    }
    const MainFormServices& services = link_.services;
    const ProgramState& state = link_.state;
    if (NextIsFirstPass()) {
        const search::RangeSearchResult found = search::RangeSearchFirstPass(
            services.api, state.TargetPid, state.Space, state.SearchRange, pattern,
            [this](Address address) { ShowProgress(address); });
        if (!found.opened) {
            return;
        }
        Take(found.results, std::nullopt, true);
        if (found.tooManyAt) {
            // Captioned with the address of the piece where the limit was
            // reached, which the title bar shows for as long as the notice
            // is open.
            services.title.Set(state.Space.Hex(*found.tooManyAt));
            link_.showTitleNow();
            services.dialogs.ShowNotice(services.texts.tooManyResults, NoticeButtons::Ok);
        }
    } else if (history_.Numbers() != nullptr) {
        if (!RefineNumbersByPattern(pattern)) {
            return;
        }
    } else {
        const search::RefineResult refined = search::RefineResults(
            services.api, state.TargetPid, state.Space, history_.Addresses(), pattern);
        if (!refined.opened) {
            return;
        }
        Take(refined.kept, std::nullopt, false);
    }
    services.title.Set(services.texts.windowCaption);
    link_.showOverlay(list_);
}

}  // namespace kova
