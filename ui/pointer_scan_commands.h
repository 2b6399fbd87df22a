// Pointer Scan and Pointer Rescan: the chains of pointers from a module to
// an address, found by the scan and narrowed by the rescan to those that
// still lead to it, listed in the result list, from which a choice goes to
// the address list. The scans are search::PointerScan's and PointerRescan's;
// this class asks for what they need, runs them with the title's progress
// and Escape, and lists what they found.
#pragma once

#include <QObject>

#include <optional>
#include <string>

#include "search/pointer_scan.h"
#include "search/result_history.h"
#include "ui/window_link.h"

class QAction;

namespace kova {

class AddressListCommands;
class ResultListCommands;

class PointerScanCommands : public QObject {
    Q_OBJECT
  public:
    PointerScanCommands(WindowLink link, ResultListCommands& results,
                        AddressListCommands& addresses, QObject* parent = nullptr);

    // The Pointer Rescan item, enabled while chains are listed.
    void SetRescanItem(QAction* item);
    // The result list changed.
    void Listed(const search::ResultHistory& history);

    void miPointerScanClick(const QAction* item);
    void miPointerRescanClick(const QAction* item);

  private:
    // The address a scan leads to, asked with the caption; none when the
    // user cancelled or typed no address of the view (said).
    std::optional<Address> AskAddress(const std::string& caption);
    // Asks for text, offering what is kept there; on OK keeps what parse
    // accepts, or says "Invalid Number". None on Cancel or after the notice.
    template <typename Parse>
    auto Ask(const std::string& caption, const std::string& prompt, std::string& kept, Parse parse)
        -> decltype(parse(kept));
    // Runs a scan or a rescan with the title's progress, Escape watched,
    // and lists what it found.
    template <typename Scan>
    void Run(Scan scan);
    void ChainChosen(const std::string& chain);

    WindowLink link_;
    ResultListCommands& results_;
    AddressListCommands& addresses_;
    QAction* rescanItem_ = nullptr;
    // What the prompts offer: the answers accepted last.
    std::string depthText_ = "5";
    std::string offsetText_ = "1000";
};

}  // namespace kova
