#include "ui/pointer_scan_commands.h"

#include <QAction>

#include <charconv>
#include <string_view>

#include "core/codecs.h"
#include "ui/address_list_commands.h"
#include "ui/escape_watch.h"
#include "ui/result_list_commands.h"

namespace kova {

namespace {

std::string_view Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// A depth typed in decimal, 1 to the deepest a scan goes.
std::optional<unsigned> ParseDepth(std::string_view text) {
    text = Trimmed(text);
    unsigned depth = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), depth);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || depth < 1 ||
        depth > search::kMaxPointerDepth) {
        return std::nullopt;
    }
    return depth;
}

// The largest offset one level adds, typed in hex.
std::optional<std::uint32_t> ParseOffset(std::string_view text) {
    const auto offset = HexToNumber(Trimmed(text), std::uint64_t{search::kMaxPointerOffset} + 1);
    if (!offset) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*offset);
}

}  // namespace

PointerScanCommands::PointerScanCommands(WindowLink link, ResultListCommands& results,
                                         AddressListCommands& addresses, QObject* parent)
    : QObject(parent), link_(std::move(link)), results_(results), addresses_(addresses) {
    results_.OnChainChosen([this](const std::string& chain) { ChainChosen(chain); });
}

void PointerScanCommands::SetRescanItem(QAction* item) {
    rescanItem_ = item;
    Listed(results_.History());
}

void PointerScanCommands::Listed(const search::ResultHistory& history) {
    if (rescanItem_ != nullptr) {
        rescanItem_->setEnabled(history.Chains() != nullptr);
    }
}

template <typename Parse>
auto PointerScanCommands::Ask(const std::string& caption, const std::string& prompt,
                              std::string& kept, Parse parse) -> decltype(parse(kept)) {
    const MainFormServices& services = link_.services;
    std::string text = kept;
    if (!services.dialogs.QueryText(caption, prompt, text)) {
        return std::nullopt;
    }
    auto value = parse(text);
    if (!value) {
        services.dialogs.ShowNotice(services.texts.invalidNumber, NoticeButtons::Ok);
        return std::nullopt;
    }
    kept = text;
    return value;
}

std::optional<Address> PointerScanCommands::AskAddress(const std::string& caption) {
    const MainFormServices& services = link_.services;
    const AddressSpace& space = link_.state.Space;
    std::string text = space.Hex(link_.state.OfferedAddress());
    if (!services.dialogs.QueryText(caption, services.texts.inputAddress, text)) {
        return std::nullopt;
    }
    // Parsed strictly: a scan for the view's lowest address, as a mistyped
    // one would give elsewhere, would run long for nothing. Told as the
    // depth and the offset are.
    const std::optional<Address> address = space.ParseStrict(Trimmed(text));
    if (!address) {
        services.dialogs.ShowNotice(services.texts.invalidNumber, NoticeButtons::Ok);
    }
    return address;
}

void PointerScanCommands::miPointerScanClick(const QAction* item) {
    const std::string caption = link_.CaptionOf(item);
    const TextTable& texts = link_.services.texts;
    const std::optional<Address> address = AskAddress(caption);
    if (!address) {
        return;
    }
    const std::optional<unsigned> depth = Ask(caption, texts.inputDepth, depthText_, ParseDepth);
    if (!depth) {
        return;
    }
    const std::optional<std::uint32_t> offset =
        Ask(caption, texts.inputOffset, offsetText_, ParseOffset);
    if (!offset) {
        return;
    }
    const search::PointerScanRequest request{
        .target = *address, .depth = *depth, .maxOffset = *offset};
    Run([&](const search::PointerScanControl& control) {
        const ProgramState& state = link_.state;
        return search::PointerScan(link_.services.api, state.TargetPid, state.Space, request,
                                   control, link_.services.stores);
    });
}

void PointerScanCommands::miPointerRescanClick(const QAction* item) {
    // The item is disabled otherwise; its key may still come.
    if (results_.History().Chains() == nullptr) {
        return;
    }
    const std::optional<Address> address = AskAddress(link_.CaptionOf(item));
    if (!address) {
        return;
    }
    Run([&](const search::PointerScanControl& control) {
        const ProgramState& state = link_.state;
        return search::PointerRescan(link_.services.api, state.TargetPid, state.Space,
                                     *results_.History().Chains(), *address, control,
                                     link_.services.stores);
    });
}

template <typename Scan>
void PointerScanCommands::Run(Scan scan) {
    const MainFormServices& services = link_.services;
    search::PointerScanResult result;
    {
        // Only for the scan: the notices after it take their keys.
        EscapeWatch watch;
        const AddressSpace space = link_.state.Space;
        // The title as the scan moves on; the keys every few hundredths of
        // a second, also while a read keeps it where it is.
        const search::PointerScanControl control{
            .scan = {.progress = [&](Address address) { services.title.Set(space.Hex(address)); }},
            .cancel = watch.Flag(),
            .poll = [&] { watch.Poll(); }};
        result = scan(control);
    }
    using Outcome = search::PointerScanResult::Outcome;
    if (result.outcome == Outcome::NotOpened) {
        return;
    }
    services.title.Set(services.texts.windowCaption);
    switch (result.outcome) {
        case Outcome::Done:
            if (!result.chains || !result.chains->whole()) {
                services.dialogs.ShowNotice(services.texts.notEnoughSpace, NoticeButtons::Ok);
                break;
            }
            if (result.chains->size() == 0) {
                // As a pass that keeps nothing: said, the list left empty,
                // Undo bringing back the one before.
                results_.TakeChains(std::move(*result.chains));
                services.dialogs.ShowNotice(services.texts.notFound, NoticeButtons::Ok);
                break;
            }
            results_.TakeChains(std::move(*result.chains));
            results_.miShowResultsClick();
            break;
        case Outcome::NotEnoughSpace:
            services.dialogs.ShowNotice(services.texts.notEnoughSpace, NoticeButtons::Ok);
            break;
        default:
            break;  // the target ended, or the user stopped it: the list as it was
    }
}

void PointerScanCommands::ChainChosen(const std::string& chain) {
    if (addresses_.List().Add(chain, {}, link_.state.Number)) {
        addresses_.Changed();
    }
}

}  // namespace kova
