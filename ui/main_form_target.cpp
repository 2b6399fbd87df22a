// Choosing the target, jumping to its regions, and the search range.
#include <QAction>

#include "core/codecs.h"
#include "core/range_text.h"
#include "target/process_list.h"
#include "target/region_list.h"
#include "target/scoped_handle.h"
#include "ui/main_form.h"
#include "ui/overlay_list.h"
#include "ui/qt_text.h"

namespace kova {

namespace {

// The characters [pos, pos + count) of text, or what there is of them.
std::string Slice(const std::string& text, std::size_t pos, std::size_t count) {
    return pos < text.size() ? text.substr(pos, count) : std::string();
}

}  // namespace

std::string TMainForm::CaptionOf(const char* item) const {
    const auto* action = findChild<QAction*>(item);
    return action != nullptr ? FromQt(services_.codePage, action->text()) : std::string();
}

std::vector<std::string> TMainForm::ScanProcesses(std::uint32_t maxId) {
    if (services_.liveProcessIds) {
        const std::vector<std::uint32_t> live = services_.liveProcessIds();
        return target::ListProcessesByScan(services_.api, maxId, services_.texts.systemPrefix,
                                           services_.highestProcessId, &live);
    }
    return target::ListProcessesByScan(services_.api, maxId, services_.texts.systemPrefix,
                                       services_.highestProcessId);
}

void TMainForm::miOpenProcessClick() {
    std::vector<std::string> items{services_.texts.listCancel};
    const std::vector<std::string> entries =
        snapshot_.CreateToolhelp32Snapshot
            ? target::ListProcessesBySnapshot(services_.api, snapshot_)
            : ScanProcesses(0xFFF);
    items.insert(items.end(), entries.begin(), entries.end());
    FillList(lbProcess_, items);
    ShowOverlay(lbProcess_);
}

void TMainForm::miOpenProcessNTClick() {
    std::string text = "FFF";
    if (!services_.dialogs.QueryText(CaptionOf("miOpenProcessNT"),
                                     services_.texts.inputMaxProcessId, text)) {
        return;
    }
    std::vector<std::string> items{services_.texts.listCancel};
    const std::vector<std::string> entries = ScanProcesses(HexToValue(text, 0x1FF));
    items.insert(items.end(), entries.begin(), entries.end());
    FillList(lbProcess_, items);
    ShowOverlay(lbProcess_);
}

void TMainForm::lbProcessClick() {
    const int index = lbProcess_->currentRow();
    if (index > 0) {
        const std::string entry = FromQt(services_.codePage, lbProcess_->item(index)->text());
        const target::ProcessChoice choice = target::ParseProcessEntry(entry);
        state_.TargetPid = choice.pid;
        SetCaption("KOVA " + choice.name);
        state_.ViewAddress = state_.MinAppAddress;
    }
    RefreshView();
    lbProcess_->hide();
}

void TMainForm::miJumpClick() {
    std::vector<std::string> items{services_.texts.listCancel, services_.texts.listOther};
    {
        const auto handle = target::OpenTarget(services_.api, target::AccessRead, state_.TargetPid);
        if (!handle) {
            return;
        }
        const std::vector<std::string> regions = target::ListRegions(
            services_.api, handle.get(), state_.MinAppAddress, state_.MaxAppAddress);
        items.insert(items.end(), regions.begin(), regions.end());
    }
    FillList(lbRegion_, items);
    ShowOverlay(lbRegion_);
}

void TMainForm::lbRegionClick() {
    const int index = lbRegion_->currentRow();
    if (index == 1) {
        std::string text;
        if (services_.dialogs.QueryText(CaptionOf("miJump"), services_.texts.inputAddress, text)) {
            state_.ViewAddress = HexToValue(text, state_.MinAppAddress);
        }
    } else if (index >= 2) {
        const std::string entry = FromQt(services_.codePage, lbRegion_->item(index)->text());
        miFromTo_->setText(QtText(entry));
        state_.ViewAddress = HexToValue(Slice(entry, 0, 8), state_.MinAppAddress);
    }
    RefreshView();
    lbRegion_->hide();
}

void TMainForm::miFromToClick() {
    const std::string range = RangeText();
    std::string first = Slice(range, 0, 8);
    std::string last = Slice(range, 9, 8);
    if (!services_.dialogs.QueryText(services_.texts.rangeFrom, services_.texts.inputAddress,
                                     first)) {
        return;
    }
    if (!services_.dialogs.QueryText(services_.texts.rangeTo, services_.texts.inputAddress, last)) {
        return;
    }
    miFromTo_->setText(QtText(MakeRangeText(HexToValue(first, 0), HexToValue(last, 0))));
}

}  // namespace kova
