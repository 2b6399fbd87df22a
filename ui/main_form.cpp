#include "ui/main_form.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QTimer>

#include "core/range_text.h"
#include "ui/address_list_commands.h"
#include "ui/address_list_panel.h"
#include "ui/hold_commands.h"
#include "ui/instruction_find_commands.h"
#include "ui/menu_items.h"
#include "ui/number_commands.h"
#include "ui/overlay_list.h"
#include "ui/pointer_scan_commands.h"
#include "ui/qt_text.h"
#include "ui/result_list_commands.h"
#include "ui/window_size.h"

namespace kova {

namespace {

// Sorting stays off so that rows keep the order they were filled in; otherwise the fixed Cancel
// and Other items could move from the top.
OverlayList* MakeOverlay(QWidget* parent, const char* name) {
    auto* list = new OverlayList(parent);
    list->setObjectName(name);
    list->setSortingEnabled(false);
    list->hide();
    return list;
}

// The bar is fully set up before ConnectBar attaches a handler, so none of these calls can reach a
// scroll handler.
QScrollBar* MakeViewBar(QWidget* parent, const char* name, const BarSpec& scale) {
    auto* bar = new QScrollBar(Qt::Vertical, parent);
    bar->setObjectName(name);
    bar->setRange(0, scale.maximum);
    bar->setSingleStep(1);
    bar->setPageStep(scale.pageStep);
    bar->setValue(0);
    return bar;
}

}  // namespace

// services_ is declared ahead of holdPace_ and titleLimit_, whose initialisers read its clock; the
// class must keep that member order.
TMainForm::TMainForm(MainFormServices services, QWidget* parent)
    : QMainWindow(parent), services_(services) {
    setObjectName("MainForm");
    SetCaption(services_.texts.windowCaption);
    CreateControls();
    CreateMenu();
    resize(StartingSize());
    FormCreate();
}

// Measures a string of as many zeros as a row has characters, which matches a real row when the
// font is fixed-pitch. With 8-pixel digits and a row of 70 characters, the width would be 560 + 6
// + 2 * 16 = 598. During construction state_.Space still has its initial value, since FormCreate
// assigns it later.
QSize TMainForm::OneRowSize() const {
    const QFontMetrics metrics(client_->font());
    // Both sides count: 2 * (1 frame + 2 margin) = 6. It has to change together with the line
    // width and document margin set in CreateControls.
    const int border = 6;  // the view's frame and margin, as the row count allows for
    return {metrics.horizontalAdvance(QString(RowLayout(state_.Space).Length(), '0')) + border +
                2 * kScrollBarWidth,
            metrics.height() + border + menuBar()->sizeHint().height()};
}

QSize TMainForm::StartingSize() const {
    // Nothing places or sizes a new window on X11; start as a desktop that
    // does would, but always with room for one whole row beside both bars.
    const QSize oneRow = OneRowSize();
    const QScreen* shown = screen();
    // Without a screen there is nothing to scale to, so the window gets the smallest useful size.
    if (shown == nullptr) {
        return oneRow;
    }
    return InitialWindowSize(shown->availableGeometry().size(), oneRow);
}

QString TMainForm::QtText(const std::string& text) const {
    return ToQt(services_.codePage, text);
}

void TMainForm::CreateControls() {
    client_ = new QWidget(this);
    client_->setObjectName("client");
    setCentralWidget(client_);

    if (!services_.texts.fontSubstitute.empty()) {
        QFont::insertSubstitution(QtText(services_.texts.fontName),
                                  QString::fromStdString(services_.texts.fontSubstitute));
    }
    QFont font(QtText(services_.texts.fontName));
    font.setPixelSize(services_.texts.fontPixelHeight);
    client_->setFont(font);

    lbCheck_ = new QLabel("Check", client_);
    lbCheck_->setObjectName("lbCheck");
    lbCheck_->hide();

    splitter_ = new QSplitter(Qt::Vertical, client_);
    splitter_->setObjectName("spAddressList");
    splitter_->setChildrenCollapsible(false);
    dump_ = new QWidget(splitter_);
    dump_->setObjectName("dump");
    lvAddressList_ = new AddressListPanel(splitter_);
    lvAddressList_->hide();
    splitter_->setStretchFactor(0, 2);
    splitter_->setStretchFactor(1, 1);

    mmView_ = new QPlainTextEdit(dump_);
    mmView_->setObjectName("mmView");
    mmView_->setReadOnly(true);
    mmView_->setLineWrapMode(QPlainTextEdit::NoWrap);
    mmView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mmView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A one-pixel frame and a two-pixel margin: the six pixels the row count
    // leaves for the view's border.
    mmView_->setFrameStyle(QFrame::Box | QFrame::Plain);
    mmView_->setLineWidth(1);
    mmView_->document()->setDocumentMargin(2);
    mmView_->setUndoRedoEnabled(false);

    sbViewLow_ = MakeViewBar(dump_, "sbViewLow", kLowBar);
    sbViewHigh_ = MakeViewBar(dump_, "sbViewHigh", HighBarOf(state_.Space));
    ConnectBar(sbViewLow_, &TMainForm::sbViewLowScroll);
    ConnectBar(sbViewHigh_, &TMainForm::sbViewHighScroll);

    lbProcess_ = MakeOverlay(client_, "lbProcess");
    lbRegion_ = MakeOverlay(client_, "lbRegion");
    lbResults_ = MakeOverlay(client_, "lbResults");
    lbHeldNumbers_ = MakeOverlay(client_, "lbHeldNumbers");
    lbInstructions_ = MakeOverlay(client_, "lbInstructions");
    ConnectOverlay(lbProcess_, &TMainForm::lbProcessClick);
    ConnectOverlay(lbRegion_, &TMainForm::lbRegionClick);

    tmWatch_ = new QTimer(this);
    tmWatch_->setObjectName("tmWatch");
    tmWatch_->setInterval(1000);
    connect(tmWatch_, &QTimer::timeout, this, &TMainForm::tmWatchTimer);

    client_->installEventFilter(this);
    dump_->installEventFilter(this);
    for (QWidget* w : std::initializer_list<QWidget*>{mmView_, sbViewLow_, sbViewHigh_, lbProcess_,
                                                      lbRegion_, lbResults_, lbHeldNumbers_,
                                                      lbInstructions_, lvAddressList_}) {
        w->installEventFilter(this);
    }
    mmView_->viewport()->installEventFilter(this);
    titleTimer_ = new QTimer(this);
    titleTimer_->setObjectName("tmTitle");
    titleTimer_->setSingleShot(true);
    connect(titleTimer_, &QTimer::timeout, this, &TMainForm::ShowTitleNow);
    services_.title.OnChange([this](const std::string& title) { ShowApplicationTitle(title); });
}

// parent must be a QMenuBar or a QMenu, because whatever is not a menu bar is cast to QMenu
// unchecked. The name goes on both the menu and its action, so either can be found by it.
QMenu* TMainForm::AddMenu(QWidget* parent, const char* name, const std::string& caption) {
    QMenu* menu = nullptr;
    if (auto* bar = qobject_cast<QMenuBar*>(parent)) {
        menu = bar->addMenu(QtText(caption));
    } else {
        menu = static_cast<QMenu*>(parent)->addMenu(QtText(caption));
    }
    menu->setObjectName(name);
    menu->menuAction()->setObjectName(name);
    return menu;
}

QAction* TMainForm::AddItem(QMenu* menu, const char* name, const std::string& caption,
                            const QKeySequence& shortcut, void (TMainForm::*handler)()) {
    QAction* action = AddMenuItem(menu, name, QtText(caption), shortcut);
    if (handler != nullptr) {
        connect(action, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
    }
    return action;
}

void TMainForm::Wire(QAction* item, std::function<void()> command) {
    connect(item, &QAction::triggered, this, [command = std::move(command)] { command(); });
}

void TMainForm::AddSeparator(QMenu* menu, const char* name) {
    AddMenuSeparator(menu, name);
}

void TMainForm::CreateMenu() {
    const TextTable& t = services_.texts;
    QMenuBar* bar = menuBar();
    bar->setObjectName("MainMenu");

    QMenu* file = AddMenu(bar, "miFile", t.miFile);
    AddItem(file, "miOpenProcess", t.miOpenProcess, QKeySequence("Ctrl+O"),
            &TMainForm::miOpenProcessClick);
    miOpenProcessNT_ = AddItem(file, "miOpenProcessNT", t.miOpenProcessNT, QKeySequence("Ctrl+N"),
                               &TMainForm::miOpenProcessNTClick);
    AddSeparator(file, "miBar1");
    miLoadFromFile_ = AddItem(file, "miLoadFromFile", t.miLoadFromFile, QKeySequence("Ctrl+L"),
                              &TMainForm::miLoadFromFileClick);
    miSaveToFile_ = AddItem(file, "miSaveToFile", t.miSaveToFile, QKeySequence("Ctrl+S"),
                            &TMainForm::miSaveToFileClick);
    QAction* openList =
        AddItem(file, "miOpenAddressList", t.miOpenAddressList, QKeySequence("Ctrl+Shift+O"));
    Wire(openList, [this, openList] { addresses_->miOpenAddressListClick(openList); });
    QAction* saveList =
        AddItem(file, "miSaveAddressList", t.miSaveAddressList, QKeySequence("Ctrl+Shift+S"));
    Wire(saveList, [this, saveList] { addresses_->miSaveAddressListClick(saveList); });
    AddSeparator(file, "miBar2");
    AddItem(file, "miQuit", t.miQuit, QKeySequence("Ctrl+Q"), &TMainForm::miQuitClick);

    QMenu* edit = AddMenu(bar, "miEdit", t.miEdit);
    miEditHex_ =
        AddItem(edit, "miEditHex", t.miEditHex, QKeySequence("Ctrl+E"), &TMainForm::miEditHexClick);
    miEditString_ = AddItem(edit, "miEditString", t.miEditString, QKeySequence("Ctrl+T"),
                            &TMainForm::miEditStringClick);
    QAction* editNumber = AddItem(edit, "miEditNumber", t.miEditNumber, QKeySequence("Ctrl+U"));
    Wire(editNumber, [this, editNumber] { numbers_->miEditNumberClick(editNumber); });
    QAction* holdNumber = AddItem(edit, "miHoldNumber", t.miHoldNumber, QKeySequence("Ctrl+K"));
    Wire(holdNumber, [this, holdNumber] { holds_->miHoldNumberClick(holdNumber); });
    Wire(AddItem(edit, "miHeldNumbers", t.miHeldNumbers, QKeySequence("Ctrl+G")),
         [this] { holds_->miHeldNumbersClick(); });
    QAction* addAddress = AddItem(edit, "miAddAddress", t.miAddAddress, QKeySequence("Ctrl+M"));
    Wire(addAddress, [this, addAddress] { addresses_->miAddAddressClick(addAddress); });

    QMenu* search = AddMenu(bar, "miSearch", t.miSearch);
    miJump_ = AddItem(search, "miJump", t.miJump, QKeySequence("Ctrl+J"), &TMainForm::miJumpClick);
    AddSeparator(search, "miBar3");
    miSearchHex_ = AddItem(search, "miSearchHex", t.miSearchHex, QKeySequence("F1"),
                           &TMainForm::miSearchHexClick);
    miSearchString_ = AddItem(search, "miSearchString", t.miSearchString, QKeySequence("F2"),
                              &TMainForm::miSearchStringClick);
    AddItem(search, "miSearchNext", t.miSearchNext, QKeySequence("F3"),
            &TMainForm::miSearchNextClick);
    AddSeparator(search, "miBar4");
    Wire(AddItem(search, "miClearResults", t.miClearResults, QKeySequence("F5")),
         [this] { results_->miClearResultsClick(); });
    Wire(AddItem(search, "miShowResults", t.miShowResults, QKeySequence("F6")),
         [this] { results_->miShowResultsClick(); });
    miRangeSearchHex_ = AddItem(search, "miRangeSearchHex", t.miRangeSearchHex, QKeySequence("F7"),
                                &TMainForm::miRangeSearchHexClick);
    miRangeSearchString_ = AddItem(search, "miRangeSearchString", t.miRangeSearchString,
                                   QKeySequence("F8"), &TMainForm::miRangeSearchStringClick);
    QAction* rangeSearchNumber =
        AddItem(search, "miRangeSearchNumber", t.miRangeSearchNumber, QKeySequence("F9"));
    Wire(rangeSearchNumber,
         [this, rangeSearchNumber] { results_->miRangeSearchNumberClick(rangeSearchNumber); });
    Wire(AddItem(search, "miUndoResults", t.miUndoResults, QKeySequence("Ctrl+Z")),
         [this] { results_->miUndoResultsClick(); });
    QAction* pointerScan =
        AddItem(search, "miPointerScan", t.miPointerScan, QKeySequence("Ctrl+P"));
    Wire(pointerScan, [this, pointerScan] { pointers_->miPointerScanClick(pointerScan); });
    miPointerRescan_ =
        AddItem(search, "miPointerRescan", t.miPointerRescan, QKeySequence("Ctrl+Shift+P"));
    Wire(miPointerRescan_, [this] { pointers_->miPointerRescanClick(miPointerRescan_); });
    QAction* findWrites =
        AddItem(search, "miFindWhatWrites", t.miFindWhatWrites, QKeySequence("Ctrl+Shift+W"));
    Wire(findWrites, [this, findWrites] { instructions_->miFindWhatWritesClick(findWrites); });
    QAction* findAccesses =
        AddItem(search, "miFindWhatAccesses", t.miFindWhatAccesses, QKeySequence("Ctrl+Shift+A"));
    Wire(findAccesses,
         [this, findAccesses] { instructions_->miFindWhatAccessesClick(findAccesses); });
    Wire(
        AddItem(search, "miFoundInstructions", t.miFoundInstructions, QKeySequence("Ctrl+Shift+I")),
        [this] { instructions_->miFoundInstructionsClick(); });
    miStopFinding_ =
        AddItem(search, "miStopFinding", t.miStopFinding, QKeySequence("Ctrl+Shift+X"));
    Wire(miStopFinding_, [this] { instructions_->miStopFindingClick(); });

    QMenu* settings = AddMenu(bar, "miSettings", t.miSettings);
    AddItem(settings, "miFont", t.miFont, QKeySequence("Ctrl+F"), &TMainForm::miFontClick);
    QMenu* priority = AddMenu(settings, "miPriority", t.miPriority);
    miNormal_ = AddItem(priority, "miNormal", t.miNormal, {}, &TMainForm::miNormalClick);
    miIdle_ = AddItem(priority, "miIdle", t.miIdle, {}, &TMainForm::miIdleClick);
    miHigh_ = AddItem(priority, "miHigh", t.miHigh, {}, &TMainForm::miHighClick);
    miRealtime_ = AddItem(priority, "miRealtime", t.miRealtime, {}, &TMainForm::miRealtimeClick);
    for (QAction* item : {miNormal_, miIdle_, miHigh_, miRealtime_}) {
        item->setCheckable(true);
    }
    QMenu* range = AddMenu(settings, "miRange", t.miRange);
    AddItem(range, "miInitialize", t.miInitialize, QKeySequence("Ctrl+I"),
            &TMainForm::miInitializeClick);
    miFromTo_ = AddItem(range, "miFromTo", "00000000-00000000", QKeySequence("Ctrl+R"),
                        &TMainForm::miFromToClick);
    miWatch_ =
        AddItem(settings, "miWatch", t.miWatch, QKeySequence("Ctrl+W"), &TMainForm::miWatchClick);
    miWatch_->setCheckable(true);
    mi64BitView_ = AddItem(settings, "mi64BitView", t.mi64BitView, QKeySequence("Ctrl+D"),
                           &TMainForm::mi64BitViewClick);
    mi64BitView_->setCheckable(true);
    miAddressList_ = AddItem(settings, "miAddressList", t.miAddressList, QKeySequence("Ctrl+B"));
    miAddressList_->setCheckable(true);
    Wire(miAddressList_, [this] { addresses_->miAddressListClick(); });
    numbers_ = new NumberCommands(Link(), this);
    numbers_->setObjectName("numbers");
    numbers_->CreateMenu(settings);

    QMenu* help = AddMenu(bar, "miHelp", t.miHelp);
    AddItem(help, "miHelpMe", t.miHelpMe, QKeySequence("Ctrl+H"), &TMainForm::miHelpMeClick);
    AddSeparator(help, "miBar5");
    AddItem(help, "miAbout", t.miAbout, QKeySequence("Ctrl+A"), &TMainForm::miAboutClick);
}

void TMainForm::SetCaption(const std::string& caption) {
    caption_ = QtText(caption);
    setWindowTitle(caption_);
}

void TMainForm::FormCreate() {
    processSnapshot_ = services_.api.HasProcessSnapshot();
    state_.AllocatePattern();
    state_.WatchBusy = false;
    state_.Views = {target::ViewSpace(services_.api, ViewWidth::Bits32),
                    target::ViewSpace(services_.api, ViewWidth::Bits64)};
    state_.Space = state_.Views.narrow;
    results_ = new ResultListCommands(
        Link(), lbResults_,
        [this](const search::ResultHistory& listed) {
            numbers_->NumbersListed(listed.Numbers() != nullptr);
            pointers_->Listed(listed);
        },
        this);
    results_->setObjectName("results");
    addresses_ = new AddressListCommands(
        Link(), lvAddressList_, [this] { mmView_->setFocus(); }, [this] { holds_->HoldsChanged(); },
        this);
    addresses_->setObjectName("addresses");
    addresses_->SetCheckItem(miAddressList_);
    holds_ = new HoldCommands(Link(), lbHeldNumbers_, *addresses_, this);
    holds_->setObjectName("holds");
    pointers_ = new PointerScanCommands(Link(), *results_, *addresses_, this);
    pointers_->setObjectName("pointers");
    pointers_->SetRescanItem(miPointerRescan_);
    instructions_ = new InstructionFindCommands(Link(), lbInstructions_, *addresses_, this);
    instructions_->setObjectName("instructions");
    instructions_->SetStopItem(miStopFinding_);
    miInitializeClick();
}

// Shutdown only posts the quit, so this event is still accepted and finished before the
// application ends.
void TMainForm::closeEvent(QCloseEvent* event) {
    Shutdown();
    event->accept();
}

WindowLink TMainForm::Link() {
    return {services_, state_, [this] { RefreshView(); },
            [this](OverlayList* list) { ShowOverlay(list); }, [this] { ShowTitleNow(); }};
}

void TMainForm::Shutdown() {
    addresses_->ReleaseAll();
    instructions_->StopFinding();
    state_.ReleasePattern();
    // Posted, not immediate: events already waiting are still handled.
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                              Qt::QueuedConnection);
}

void TMainForm::miQuitClick() {
    Shutdown();
}

// The kind marks the row as Cancel whatever caption the text table gives it; the last two fields
// stay empty.
ListItem TMainForm::CancelItem() const {
    return {ItemKind::Cancel, QtText(services_.texts.listCancel), {}, {}};
}

ListItem TMainForm::OtherItem() const {
    return {ItemKind::Other, QtText(services_.texts.listOther), {}, {}};
}

std::string TMainForm::RangeText() const {
    return MakeRangeText(state_.Space, state_.SearchRange);
}

// The menu item does not follow the state by itself, so this has to run after a change of the
// search range or of the space. It needs miFromTo_, which CreateMenu makes.
void TMainForm::ShowSearchRange() {
    miFromTo_->setText(QtText(RangeText()));
}

// The range comes from the view in use, so the same command can give other bounds after a switch
// of the view.
void TMainForm::miInitializeClick() {
    state_.SearchRange = state_.Space.Application();
    ShowSearchRange();
}

// Qt toggles a checkable item before it emits triggered. Choosing the marked Idle item again
// therefore clears its mark first, and the loop below sets it back, which keeps exactly one of the
// four marked.
void TMainForm::SetPriority(QAction* chosen, std::uint32_t priorityClass) {
    services_.api.SetPriorityClass(priorityClass);
    // The mark follows the choice even when the system refused the class.
    for (QAction* item : {miNormal_, miIdle_, miHigh_, miRealtime_}) {
        item->setChecked(item == chosen);
    }
}

void TMainForm::miNormalClick() {
    SetPriority(miNormal_, target::NORMAL_PRIORITY_CLASS);
}
void TMainForm::miIdleClick() {
    SetPriority(miIdle_, target::IDLE_PRIORITY_CLASS);
}
void TMainForm::miHighClick() {
    SetPriority(miHigh_, target::HIGH_PRIORITY_CLASS);
}
void TMainForm::miRealtimeClick() {
    SetPriority(miRealtime_, target::REALTIME_PRIORITY_CLASS);
}

// The blank line from the two line breaks separates the general help from the part on views. With
// Ok as the only button, the answer carries no choice and is dropped.
void TMainForm::miHelpMeClick() {
    services_.dialogs.ShowNotice(services_.texts.help + "\n\n" + services_.texts.helpViews,
                                 NoticeButtons::Ok);
}

// The four texts become four lines of one notice. They are passed on as stored, without QtText,
// because the dialog interface takes std::string.
void TMainForm::miAboutClick() {
    const TextTable& t = services_.texts;
    services_.dialogs.ShowNotice(
        t.aboutTitle + "\n" + t.aboutVersion + "\n" + t.aboutAuthor + "\n" + t.aboutWeb,
        NoticeButtons::Ok);
}

}  // namespace kova
