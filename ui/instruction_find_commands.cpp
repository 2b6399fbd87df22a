#include "ui/instruction_find_commands.h"

#include <QAction>
#include <QTimer>

#include "core/codecs.h"
#include "ui/address_list_commands.h"
#include "ui/overlay_list.h"

namespace kova {

InstructionFindCommands::InstructionFindCommands(WindowLink link, OverlayList* list,
                                                 AddressListCommands& addresses, QObject* parent)
    : QObject(parent),
      link_(std::move(link)),
      list_(list),
      addresses_(addresses),
      timer_(new QTimer(this)) {
    timer_->setObjectName("tmFind");
    timer_->setInterval(kRefreshMs);
    connect(timer_, &QTimer::timeout, this, [this] { Refresh(); });
    connect(list_, &QListWidget::currentRowChanged, this, [this] { lbInstructionsClick(); });
}

InstructionFindCommands::~InstructionFindCommands() = default;

void InstructionFindCommands::SetStopItem(QAction* item) {
    stopItem_ = item;
    Changed();
}

void InstructionFindCommands::Changed() {
    if (stopItem_ != nullptr) {
        stopItem_->setEnabled(Finding());
    }
}

void InstructionFindCommands::miFindWhatWritesClick(const QAction* item) {
    Start(item, target::WatchKind::Writes);
}

void InstructionFindCommands::miFindWhatAccessesClick(const QAction* item) {
    Start(item, target::WatchKind::Accesses);
}

Address InstructionFindCommands::OfferedAddress() {
    if (const std::optional<Address> row = addresses_.CurrentRowAddress()) {
        return *row;
    }
    return link_.state.OfferedAddress();
}

void InstructionFindCommands::Start(const QAction* item, target::WatchKind kind) {
    const MainFormServices& services = link_.services;
    const TextTable& texts = services.texts;
    const ProgramState& state = link_.state;
    const AddressSpace& space = state.Space;
    std::string text = space.Hex(OfferedAddress());
    if (!services.dialogs.QueryText(link_.CaptionOf(item), texts.inputAddress, text)) {
        return;
    }
    // Strictly, as the pointer scan's address: a watch on a mistyped
    // address would only ever find nothing.
    const std::optional<Address> address = space.ParseStrict(TrimBlanks(text));
    if (!address) {
        services.dialogs.ShowNotice(texts.invalidNumber, NoticeButtons::Ok);
        return;
    }
    const auto width = static_cast<unsigned>(state.Number.Width());
    target::WatchStart started = services.api.WatchMemory(state.TargetPid, kind, *address, width);
    if (std::holds_alternative<target::WatchFailure>(started) &&
        std::get<target::WatchFailure>(started) == target::WatchFailure::NotSupported &&
        find_ != nullptr) {
        // The running find may hold the breakpoints this one needs: it
        // ends for the new one, which is what the user asked for.
        StopFinding();
        started = services.api.WatchMemory(state.TargetPid, kind, *address, width);
    }
    if (const auto* failure = std::get_if<target::WatchFailure>(&started)) {
        const std::string& notice = *failure == target::WatchFailure::NotSupported
                                        ? texts.notSupported
                                    : *failure == target::WatchFailure::Denied ? texts.accessDenied
                                                                               : texts.notFound;
        services.dialogs.ShowNotice(notice, NoticeButtons::Ok);
        return;
    }
    // The watch is on: the find before it ends, and what it found goes.
    ended_.clear();
    find_ = std::make_unique<search::InstructionFind>(
        services.api, state.TargetPid, space, kind, *address, width,
        std::move(std::get<std::unique_ptr<target::ProcessWatch>>(started)));
    timer_->start();
    Changed();
    ShowFound();
    link_.showOverlay(list_);
}

const std::vector<search::FoundInstruction>& InstructionFindCommands::Found() const {
    return find_ != nullptr ? find_->Found() : ended_;
}

void InstructionFindCommands::Refresh() {
    if (find_ == nullptr) {
        return;
    }
    find_->Update();
    if (find_->Ended()) {
        // The target has gone; what it ran is still worth reading.
        End();
    }
    if (!list_->isHidden()) {
        ShowFound();
    }
}

void InstructionFindCommands::End() {
    ended_ = find_->Found();
    find_.reset();
    timer_->stop();
    Changed();
}

void InstructionFindCommands::ShowFound() {
    const ProgramState& state = link_.state;
    std::vector<ListItem> items{
        {ItemKind::Cancel, link_.QtText(link_.services.texts.listCancel), {}, {}}};
    for (const search::FoundInstruction& found : Found()) {
        // An instruction past the view's end (a 64-bit library's, seen in
        // the 32-bit view) is written with the digits it needs.
        const bool inView = found.address <= state.Space.Highest();
        std::string text = (inView ? state.Space : state.Views.wide).Hex(found.address) + "  " +
                           std::to_string(found.hits);
        if (!found.place.empty()) {
            text += "  " + link_.services.codePage.FromUtf8(found.place);
        }
        if (!found.text.empty()) {
            text += "  " + found.text;
        }
        items.push_back({ItemKind::Entry, link_.QtText(text),
                         QVariant::fromValue(static_cast<qulonglong>(found.address)), inView});
    }
    if (list_->isHidden()) {
        list_->Fill(items);
    } else {
        list_->Update(items);
    }
}

void InstructionFindCommands::miFoundInstructionsClick() {
    if (find_ != nullptr) {
        find_->Update();
    }
    ShowFound();
    link_.showOverlay(list_);
}

void InstructionFindCommands::lbInstructionsClick() {
    // The find goes on whatever is chosen.
    if (list_->CurrentKind() == ItemKind::Entry && list_->CurrentDetail().toBool()) {
        link_.ChooseAddress(list_->CurrentValue().toULongLong());
    } else {
        link_.refreshView();
    }
    list_->hide();
}

void InstructionFindCommands::miStopFindingClick() {
    StopFinding();
}

void InstructionFindCommands::StopFinding() {
    if (find_ == nullptr) {
        return;
    }
    find_->Update();
    End();
    if (!list_->isHidden()) {
        ShowFound();
    }
}

void InstructionFindCommands::ProcessChanged() {
    StopFinding();
    ended_.clear();
    list_->hide();
}

}  // namespace kova
