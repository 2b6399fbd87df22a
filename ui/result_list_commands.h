// The result list and the commands that fill it, go back through it and
// choose from it: the range searches' passes over byte patterns and
// numbers, Clear Result(s), Show Result(s), Undo Result(s). The lists
// themselves are search::ResultHistory's; this class shows them, the
// pointer scan's chains among them.
#pragma once

#include <QObject>

#include <functional>
#include <span>
#include <string>

#include "search/result_history.h"
#include "ui/window_link.h"

class QAction;

namespace kova {

class OverlayList;

class ResultListCommands : public QObject {
    Q_OBJECT
  public:
    // Fills and shows list; listed is told, after every change, what is
    // listed (the number settings are fixed while numbers are, Pointer
    // Rescan works on chains).
    ResultListCommands(WindowLink link, OverlayList* list,
                       std::function<void(const search::ResultHistory&)> listed,
                       QObject* parent = nullptr);

    const search::ResultHistory& History() const { return history_; }

    // A pointer scan's or rescan's chains become the list: a scan's with
    // the list before it to go back to, a rescan's as a refine of the
    // chains it narrowed.
    void TakeChains(search::ChainStore chains);
    // Runs chosen with the chain's expression, in UTF-8, when the user
    // chooses a chain from the list.
    void OnChainChosen(std::function<void(const std::string&)> chosen) {
        chainChosen_ = std::move(chosen);
    }

    // Range Search Hex and Range Search String, once the pattern is typed:
    // a first pass over the range while nothing is listed, else a refine
    // of what is.
    void RangeSearch(std::span<const std::uint8_t> pattern);
    void miRangeSearchNumberClick(const QAction* item);
    void miClearResultsClick();
    void miShowResultsClick();
    void miUndoResultsClick();

    // Another process was chosen: its memory is not the one listed. Chains
    // stay, made to be rescanned there; what came before them goes.
    void ProcessChanged();
    // The view was switched: each list keeps what the view names.
    void ViewChanged();

  private:
    void lbResultsClick();
    // Fills the list from what is listed.
    void ShowResults();
    void Take(std::vector<Address> addresses, std::optional<search::NumberStore> numbers,
              bool firstPass);
    void Changed();
    void ShowProgress(Address address);
    // Whether the next pass scans the range rather than narrowing the
    // list: nothing, or chains, are listed.
    bool NextIsFirstPass() const;
    // A byte-pattern refine of a number list: the results that hold the
    // pattern, listed as addresses. False when the target did not open.
    bool RefineNumbersByPattern(std::span<const std::uint8_t> pattern);

    WindowLink link_;
    OverlayList* list_;
    std::function<void(const search::ResultHistory&)> listed_;
    std::function<void(const std::string&)> chainChosen_;
    search::ResultHistory history_;
    std::string numberText_;  // the expression typed last
};

}  // namespace kova
