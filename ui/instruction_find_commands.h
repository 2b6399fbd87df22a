// Find What Writes, Find What Accesses, Found Instructions and Stop Finding:
// the instructions that write, or read and write, a value, caught by
// hardware breakpoints while the target runs on (search/instruction_find.h)
// and listed with their counts, which grow while the list is shown. One
// find runs at a time; a new one, Stop Finding, another process, the
// target's end and Quit end it. What it found stays listed until the next
// find or another process.
#pragma once

#include <QObject>

#include <memory>
#include <optional>
#include <vector>

#include "search/instruction_find.h"
#include "ui/window_link.h"

class QAction;
class QTimer;

namespace kova {

class AddressListCommands;
class OverlayList;

class InstructionFindCommands : public QObject {
    Q_OBJECT
  public:
    // How often a running find takes in its hits: often enough for the
    // counts of a shown list, and before the kernel's buffers fill.
    static constexpr int kRefreshMs = 100;

    InstructionFindCommands(WindowLink link, OverlayList* list, AddressListCommands& addresses,
                            QObject* parent = nullptr);
    ~InstructionFindCommands() override;

    // The Stop Finding item, enabled while a find runs.
    void SetStopItem(QAction* item);

    void miFindWhatWritesClick(const QAction* item);
    void miFindWhatAccessesClick(const QAction* item);
    void miFoundInstructionsClick();
    void miStopFindingClick();

    // Another process was chosen: the find ends and its list goes.
    void ProcessChanged();
    // Quit: nothing watches the target after it.
    void StopFinding();
    bool Finding() const { return find_ != nullptr; }

  private:
    // A find started or ended.
    void Changed();
    void Start(const QAction* item, target::WatchKind kind);
    // What the prompt offers: the address list's current row while it has
    // the keyboard, else what the other prompts offer.
    Address OfferedAddress();
    // Takes in the hits; a shown list shows the counts.
    void Refresh();
    // The running find ends; what it found stays listed.
    void End();
    void ShowFound();
    void lbInstructionsClick();
    const std::vector<search::FoundInstruction>& Found() const;

    WindowLink link_;
    OverlayList* list_;
    AddressListCommands& addresses_;
    QTimer* timer_;
    QAction* stopItem_ = nullptr;
    std::unique_ptr<search::InstructionFind> find_;
    // What the last find found, once it ended.
    std::vector<search::FoundInstruction> ended_;
};

}  // namespace kova
