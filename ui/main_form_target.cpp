// Choosing the target, jumping to its regions, and the search range.
#include <QAction>

#include "core/codecs.h"
#include "core/range_text.h"
#include "core/view_switch.h"
#include "target/process_list.h"
#include "target/region_list.h"
#include "target/scoped_handle.h"
#include "ui/address_list_commands.h"
#include "ui/hold_commands.h"
#include "ui/instruction_find_commands.h"
#include "ui/main_form.h"
#include "ui/overlay_list.h"
#include "ui/qt_text.h"
#include "ui/result_list_commands.h"

namespace kova {

namespace {

// The longest process name the list shows, in code-page bytes: what the
// system's process record held where the program comes from.
constexpr std::size_t kMaxNameBytes = 259;

// An entry of the process list: the id as eight hex digits, a blank and the
// name, carrying the id and the name (code-page bytes) for the caption.
ListItem ProcessItem(const CodePage& codePage, ProcessId pid, const std::string& name) {
    // Process id 0x1234 with the name "game" gives "00001234 game". The fixed eight digits keep
    // the names in one column.
    const std::string text = ValueToHex(pid, 8) + ' ' + name;
    return {ItemKind::Entry, ToQt(codePage, text), pid,
            QByteArray(name.data(), static_cast<qsizetype>(name.size()))};
}

}  // namespace

std::string TMainForm::CaptionOf(const QAction* item) const {
    return kova::CaptionOf(services_.codePage, *item);
}

// Lists processes by trying ids up to maxId. The list of live ids is optional: where the service
// is set, its ids are handed to the scan as well, otherwise the scan goes without them.
std::vector<ListItem> TMainForm::ScanProcesses(ProcessId maxId) {
    std::vector<target::ScannedProcess> found;
    if (services_.liveProcessIds) {
        const std::vector<ProcessId> live = services_.liveProcessIds();
        found = target::ListProcessesByScan(services_.api, state_.Space, maxId,
                                            services_.highestProcessId, &live);
    } else {
        found = target::ListProcessesByScan(services_.api, state_.Space, maxId,
                                            services_.highestProcessId);
    }
    std::vector<ListItem> items;
    // A process whose name was not found is listed by its id in eight digits after the system
    // prefix. The closing bracket is added here, so the prefix text has to bring the opening one.
    for (const target::ScannedProcess& process : found) {
        // Found in the process's own memory, so already in the code page.
        items.push_back(ProcessItem(services_.codePage, process.pid,
                                    process.name.value_or(services_.texts.systemPrefix +
                                                          ValueToHex(process.pid, 8) + ")")));
    }
    return items;
}

void TMainForm::miOpenProcessClick() {
    std::vector<ListItem> items{CancelItem()};
    if (processSnapshot_) {
        for (const target::ProcessEntry& entry : target::ListProcessesBySnapshot(services_.api)) {
            items.push_back(ProcessItem(services_.codePage, entry.pid,
                                        services_.codePage.FromUtf8(entry.name, kMaxNameBytes)));
        }
    } else {
        // The same limit that miOpenProcessNTClick offers as its default text.
        const std::vector<ListItem> found = ScanProcesses(0xFFF);
        items.insert(items.end(), found.begin(), found.end());
    }
    lbProcess_->Fill(items);
    ShowOverlay(lbProcess_);
}

void TMainForm::miOpenProcessNTClick() {
    std::string text = "FFF";
    if (!services_.dialogs.QueryText(CaptionOf(miOpenProcessNT_), services_.texts.inputMaxProcessId,
                                     text)) {
        return;
    }
    std::vector<ListItem> items{CancelItem()};
    const std::vector<ListItem> found = ScanProcesses(HexToValue(text, 0x1FF));
    items.insert(items.end(), found.begin(), found.end());
    lbProcess_->Fill(items);
    ShowOverlay(lbProcess_);
}

// Finds the view that fits the target by asking whether anything is mapped at or above the end of
// the 32-bit space. Returns nothing when the target cannot be opened, and the caller then leaves
// the view as it is.
std::optional<ViewWidth> TMainForm::ViewOfTarget() {
    // The wide space is used whichever view is on, because the question concerns addresses past
    // the end of the narrow one.
    const AddressSpace& wide = state_.Views.wide;
    const auto handle =
        target::OpenTarget(services_.api, target::kAccessRead, state_.TargetPid, wide);
    if (!handle) {
        return std::nullopt;
    }
    return ViewWidthForProcess(
        target::FirstMappedAddress(services_.api, handle.get(), wide, SpaceEnd(ViewWidth::Bits32))
            .has_value());
}

void TMainForm::lbProcessClick() {
    if (lbProcess_->CurrentKind() == ItemKind::Entry) {
        const ProcessId chosen = lbProcess_->CurrentValue().toUInt();
        // What was found and held belongs to the process it was found in;
        // choosing the same one again keeps it.
        if (state_.ChooseTarget(chosen, services_.api.ProcessStartTime(chosen))) {
            results_->ProcessChanged();
            // The entries stay and resolve in the new process; their holds
            // go.
            addresses_->ProcessChanged(chosen);
            holds_->HoldsChanged();
            instructions_->ProcessChanged();
            state_.Chosen.reset();
        }
        SetCaption("KOVA " + lbProcess_->CurrentDetail().toByteArray().toStdString());
        if (const std::optional<ViewWidth> view = ViewOfTarget()) {
            ShowView(*view);
        }
        state_.ViewAddress = state_.MinAppAddress();
    }
    RefreshView();
    lbProcess_->hide();
}

void TMainForm::miJumpClick() {
    // The Other item leads to a prompt for a free address in lbRegionClick.
    std::vector<ListItem> items{CancelItem(), OtherItem()};
    {
        // The handle lives in this inner block and is released before the list is filled and
        // shown. If the target cannot be opened, no list appears.
        const auto handle =
            target::OpenTarget(services_.api, target::kAccessRead, state_.TargetPid, state_.Space);
        if (!handle) {
            return;
        }
        // Where the view names regions, the name follows the range after a
        // blank.
        const bool named = state_.Space.NamesRegions();
        for (const target::Region& region :
             target::ListRegions(services_.api, handle.get(), state_.Space)) {
            std::string text = MakeRangeText(state_.Space, region.range);
            if (named && !region.name.empty()) {
                text += ' ' + services_.codePage.FromUtf8(region.name);
            }
            // The value carries the first address and the detail the last; lbRegionClick reads
            // them back in that order as the search range.
            items.push_back({ItemKind::Entry, QtText(text),
                             QVariant::fromValue(static_cast<qulonglong>(region.range.first)),
                             QVariant::fromValue(static_cast<qulonglong>(region.range.last))});
        }
    }
    lbRegion_->Fill(items);
    ShowOverlay(lbRegion_);
}

void TMainForm::lbRegionClick() {
    // Empty when no item is current; it then equals neither kind, and the list closes without a
    // change.
    const std::optional<ItemKind> kind = lbRegion_->CurrentKind();
    if (kind == ItemKind::Other) {
        std::string text;
        // Declining the prompt leaves the view address alone, and the list still closes.
        if (services_.dialogs.QueryText(CaptionOf(miJump_), services_.texts.inputAddress, text)) {
            state_.ViewAddress = state_.Space.Parse(text, state_.MinAppAddress());
        }
    } else if (kind == ItemKind::Entry) {
        // The region becomes the search range, and the view moves to its start.
        state_.SearchRange = {lbRegion_->CurrentValue().toULongLong(),
                              lbRegion_->CurrentDetail().toULongLong()};
        // Keeps the displayed range in step with state_.SearchRange, as after each change of the
        // range in these handlers.
        ShowSearchRange();
        state_.ViewAddress = state_.SearchRange.first;
    }
    RefreshView();
    lbRegion_->hide();
}

// Asks for both ends before storing either, so cancelling the second prompt also drops what was
// typed in the first. The answers are read as addresses of the current view.
void TMainForm::miFromToClick() {
    std::string first = state_.Space.Hex(state_.SearchRange.first);
    std::string last = state_.Space.Hex(state_.SearchRange.last);
    if (!services_.dialogs.QueryText(services_.texts.rangeFrom, services_.texts.inputAddress,
                                     first)) {
        return;
    }
    if (!services_.dialogs.QueryText(services_.texts.rangeTo, services_.texts.inputAddress, last)) {
        return;
    }
    state_.SearchRange = {state_.Space.Parse(first, 0), state_.Space.Parse(last, 0)};
    ShowSearchRange();
}

}  // namespace kova
