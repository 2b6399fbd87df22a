// The main window: the hex view with its two scroll bars, the three list
// overlays, the menu and the handlers behind them. Handlers gather input,
// call the algorithms of core/, target/, search/ and edit/, and show results.
#pragma once

#include <QMainWindow>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/hex_view.h"
#include "core/program_state.h"
#include "edit/memory_edit.h"
#include "edit/text_form.h"
#include "ui/main_form_services.h"
#include "ui/overlay_list.h"
#include "ui/window_link.h"

class QAction;
class QKeyEvent;
class QWheelEvent;
class QLabel;
class QListWidget;
class QMenu;
class QPlainTextEdit;
class QScrollBar;
class QSplitter;
class QTimer;

namespace kova {

class AddressListCommands;
class NumberCommands;
class PointerScanCommands;
class AddressListPanel;
class HoldCommands;
class InstructionFindCommands;
class ResultListCommands;

// The width of each of the two scroll bars beside the dump.
inline constexpr int kScrollBarWidth = 16;

class TMainForm : public QMainWindow {
    Q_OBJECT
  public:
    explicit TMainForm(MainFormServices services, QWidget* parent = nullptr);

    ProgramState& State() { return state_; }
    const ProgramState& State() const { return state_; }

    // The search range as the Range menu shows it.
    std::string RangeText() const;

    // The redraw of the hex view from the target's memory.
    void RefreshView();

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The window's caption: "KOVA", or "KOVA " and the target's name.
    void SetCaption(const std::string& caption);

    // The handlers, one for each event of the window: the menu's commands,
    // the lists' choices, the bars, the timer, a click into the dump.
    void FormCreate();
    void FormResize();
    // Lays out the dump and its two bars in the space the address list
    // leaves them, and redraws.
    void LayoutDump();
    void Shutdown();
    void sbViewLowScroll(ScrollCode code, int& scrollPos);
    void sbViewHighScroll(ScrollCode code, int& scrollPos);
    void tmWatchTimer();
    void miWatchClick();
    void mi64BitViewClick();
    void miFontClick();
    void miOpenProcessClick();
    void miOpenProcessNTClick();
    void lbProcessClick();
    void miJumpClick();
    void lbRegionClick();
    void miFromToClick();
    void miEditHexClick();
    void miEditStringClick();
    void mmViewClick();
    void miSaveToFileClick();
    void miLoadFromFileClick();
    void miSearchHexClick();
    void miSearchStringClick();
    void miSearchNextClick();
    void miRangeSearchHexClick();
    void miRangeSearchStringClick();
    void miQuitClick();
    void miInitializeClick();
    void miNormalClick();
    void miIdleClick();
    void miHighClick();
    void miRealtimeClick();
    void miHelpMeClick();
    void miAboutClick();

    // The forward search of those commands.
    void SearchForward();

    void CreateControls();
    // The window's size for one whole row of the view beside both bars.
    QSize OneRowSize() const;
    QSize StartingSize() const;
    // Switches the view to the given width, as the core rule says, and shows
    // what changed: the range, the results, the high bar, the menu's mark,
    // the row's width; the caller redraws. Switching to the view that is on
    // changes nothing.
    void ShowView(ViewWidth wanted);
    // The view the chosen target gets from what it maps; none when it
    // cannot be opened.
    std::optional<ViewWidth> ViewOfTarget();
    void WheelOverView(const QWheelEvent& wheel);
    void CreateMenu();
    QAction* AddItem(QMenu* menu, const char* name, const std::string& caption,
                     const QKeySequence& shortcut = {}, void (TMainForm::*handler)() = nullptr);
    // Runs command when the item is chosen.
    void Wire(QAction* item, std::function<void()> command);
    void AddSeparator(QMenu* menu, const char* name);
    QMenu* AddMenu(QWidget* parent, const char* name, const std::string& caption);
    void SetPriority(QAction* chosen, std::uint32_t priorityClass);
    void ConnectBar(QScrollBar* bar, void (TMainForm::*handler)(ScrollCode, int&));
    void OnBarAction(QScrollBar* bar, int action, void (TMainForm::*handler)(ScrollCode, int&));
    void ShowOverlay(OverlayList* list);
    // What the command classes are lent of the window.
    WindowLink Link();
    // The fixed first items of the lists.
    ListItem CancelItem() const;
    ListItem OtherItem() const;
    // Shows the search range in the Range menu.
    void ShowSearchRange();
    void ConnectOverlay(OverlayList* list, void (TMainForm::*handler)());
    void ShowApplicationTitle(const std::string& title);
    // Shows the application title at once, whatever the rate limit says.
    void ShowTitleNow();
    bool IsMenuShortcut(const QKeyEvent& key) const;
    QString QtText(const std::string& text) const;
    // The current caption of a menu item, which several prompts take as theirs.
    std::string CaptionOf(const QAction* item) const;
    std::vector<ListItem> ScanProcesses(ProcessId maxId);
    void EditByMenu(const QAction* item, edit::TextForm form);
    // Asks for a pattern, offering the current one; on OK converts the answer
    // into the pattern. Gives whether the user confirmed.
    bool AskPattern(const QAction* item, edit::TextForm form);
    void ShowSearchProgress(Address address);

    MainFormServices services_;
    ProgramState state_;
    bool processSnapshot_ = false;  // whether the system lists its processes

    QWidget* client_ = nullptr;
    QSplitter* splitter_ = nullptr;  // the dump above, the address list below
    QWidget* dump_ = nullptr;        // the dump and its two bars
    AddressListPanel* lvAddressList_ = nullptr;
    bool splitShared_ = false;  // the splitter has shared the height once
    QLabel* lbCheck_ = nullptr;
    QPlainTextEdit* mmView_ = nullptr;
    QScrollBar* sbViewLow_ = nullptr;
    QScrollBar* sbViewHigh_ = nullptr;
    OverlayList* lbProcess_ = nullptr;
    OverlayList* lbRegion_ = nullptr;
    OverlayList* lbResults_ = nullptr;
    OverlayList* lbHeldNumbers_ = nullptr;
    OverlayList* lbInstructions_ = nullptr;
    QTimer* tmWatch_ = nullptr;
    QString caption_;
    std::filesystem::path lastLoadName_;  // the load dialog offers it again
    RateLimit titleLimit_{services_.clock, std::chrono::milliseconds(100)};
    QTimer* titleTimer_ = nullptr;  // shows a title the rate limit held back
    int wheelRemainder_ = 0;        // wheel movement not yet a whole row, in 1/120 rows

    // The items whose captions the prompts and file dialogs take as theirs.
    QAction* miOpenProcessNT_ = nullptr;
    QAction* miJump_ = nullptr;
    QAction* miEditHex_ = nullptr;
    QAction* miEditString_ = nullptr;
    QAction* miSaveToFile_ = nullptr;
    QAction* miLoadFromFile_ = nullptr;
    QAction* miSearchHex_ = nullptr;
    QAction* miSearchString_ = nullptr;
    QAction* miRangeSearchHex_ = nullptr;
    QAction* miRangeSearchString_ = nullptr;
    QAction* miFromTo_ = nullptr;
    QAction* miWatch_ = nullptr;
    QAction* mi64BitView_ = nullptr;
    QAction* miAddressList_ = nullptr;
    QAction* miPointerRescan_ = nullptr;
    QAction* miStopFinding_ = nullptr;
    QAction* miNormal_ = nullptr;
    QAction* miIdle_ = nullptr;
    QAction* miHigh_ = nullptr;
    QAction* miRealtime_ = nullptr;

    // The commands of their own classes, which the window wires.
    NumberCommands* numbers_ = nullptr;
    ResultListCommands* results_ = nullptr;
    AddressListCommands* addresses_ = nullptr;
    HoldCommands* holds_ = nullptr;
    PointerScanCommands* pointers_ = nullptr;
    InstructionFindCommands* instructions_ = nullptr;
};

}  // namespace kova
