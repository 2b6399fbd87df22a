// The hex view: layout, redraw, the two scroll bars, the watch, the font, the
// list overlays and the keyboard routing that keeps menu shortcuts reachable.
#include <QAction>
#include <QApplication>
#include <QFontInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSplitter>
#include <QTimer>
#include <QWheelEvent>

#include <cstdlib>

#include "core/codecs.h"
#include "core/view_switch.h"
#include "target/scoped_handle.h"
#include "ui/address_list_commands.h"
#include "ui/address_list_panel.h"
#include "ui/hold_commands.h"
#include "ui/main_form.h"
#include "ui/overlay_list.h"
#include "ui/qt_text.h"
#include "ui/result_list_commands.h"

namespace kova {

namespace {

std::optional<ScrollCode> CodeOfAction(int action) {
    switch (action) {
        case QAbstractSlider::SliderSingleStepSub:
            return ScrollCode::LineUp;
        case QAbstractSlider::SliderSingleStepAdd:
            return ScrollCode::LineDown;
        case QAbstractSlider::SliderPageStepSub:
            return ScrollCode::PageUp;
        case QAbstractSlider::SliderPageStepAdd:
            return ScrollCode::PageDown;
        case QAbstractSlider::SliderMove:
            return ScrollCode::ThumbDragged;
        case QAbstractSlider::SliderToMinimum:
            return ScrollCode::Top;
        case QAbstractSlider::SliderToMaximum:
            return ScrollCode::Bottom;
        default:
            return std::nullopt;
    }
}

}  // namespace

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == client_ && event->type() == QEvent::Resize) {
        FormResize();
    }
    // The address list comes: the splitter shares the height at once, two
    // thirds to the dump the first time.
    if (watched == lvAddressList_ && event->type() == QEvent::Show) {
        if (!splitShared_) {
            const int h = client_->height();
            splitter_->setSizes({h - h / 3, h / 3});
            splitShared_ = true;
        }
        splitter_->refresh();
    }
    // The splitter gave the dump another height, or the address list went.
    if ((watched == dump_ && event->type() == QEvent::Resize && !lvAddressList_->isHidden()) ||
        (watched == lvAddressList_ && event->type() == QEvent::Hide)) {
        LayoutDump();
    }
    // In the address list F2 edits the cell; every other key of the menu
    // still reaches its command there.
    if (watched == lvAddressList_ && event->type() == QEvent::ShortcutOverride) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_F2 && key->modifiers() == Qt::NoModifier) {
            event->accept();
            return true;
        }
    }
    // Menu shortcuts win over the keys the view and the lists would take
    // for themselves (Ctrl+A, Ctrl+F, F1 ...), wherever the focus is.
    if (event->type() == QEvent::ShortcutOverride &&
        IsMenuShortcut(*static_cast<QKeyEvent*>(event))) {
        event->ignore();
        return true;
    }
    if (watched == mmView_->viewport()) {
        if (event->type() == QEvent::Wheel) {
            WheelOverView(*static_cast<QWheelEvent*>(event));
            return true;
        }
        // A click places the caret first; the edit then asks about that byte.
        if (event->type() == QEvent::MouseButtonRelease &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            QMetaObject::invokeMethod(this, &TMainForm::mmViewClick, Qt::QueuedConnection);
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

bool TMainForm::IsMenuShortcut(const QKeyEvent& key) const {
    const QKeySequence pressed(key.keyCombination());
    for (const QAction* action : findChildren<QAction*>()) {
        if (!action->shortcut().isEmpty() && action->shortcut() == pressed) {
            return true;
        }
    }
    return false;
}

void TMainForm::WheelOverView(const QWheelEvent& wheel) {
    // A notch moves the dump by the platform's wheel lines (three rows
    // unless set otherwise), each a line step of the low bar, so the view
    // runs on across 256 KiB blocks as the bar's arrows take it. Finer
    // wheels add up to a row before it moves.
    constexpr int kNotch = 120;
    wheelRemainder_ += wheel.angleDelta().y() * QApplication::wheelScrollLines();
    const int rows = wheelRemainder_ / kNotch;
    wheelRemainder_ -= rows * kNotch;
    const auto step =
        rows > 0 ? QAbstractSlider::SliderSingleStepSub : QAbstractSlider::SliderSingleStepAdd;
    for (int i = 0; i < std::abs(rows); ++i) {
        sbViewLow_->triggerAction(step);
    }
}

void TMainForm::FormResize() {
    const int w = client_->width();
    const int h = client_->height();
    splitter_->setGeometry(0, 0, w, h);
    for (QListWidget* list : {lbProcess_, lbRegion_, lbResults_, lbHeldNumbers_, lbInstructions_}) {
        list->setGeometry(0, 0, w, h);
    }
    LayoutDump();
}

void TMainForm::LayoutDump() {
    // Hidden, the address list leaves the dump the whole client area.
    const int w = client_->width();
    const int h = lvAddressList_->isHidden() ? client_->height() : dump_->height();
    mmView_->setGeometry(0, 0, w - 2 * kScrollBarWidth, h);
    sbViewHigh_->setGeometry(w - kScrollBarWidth, 0, kScrollBarWidth, h);
    sbViewLow_->setGeometry(w - 2 * kScrollBarWidth, 0, kScrollBarWidth, h);
    lbCheck_->adjustSize();
    state_.ViewByteCount = ViewByteCountFor(h, lbCheck_->height());
    RefreshView();
}

void TMainForm::RefreshView() {
    const auto handle =
        target::OpenTarget(services_.api, target::kAccessRead, state_.TargetPid, state_.Space);
    if (!handle) {
        return;
    }
    state_.ViewAddress &= ~Address{0xF};
    const BarPositions bars = BarsFor(state_.ViewAddress);
    sbViewHigh_->setValue(bars.high);
    sbViewLow_->setValue(bars.low);
    const auto rows = BuildViewRows(
        [&](Address address, std::span<std::uint8_t> destination) {
            return services_.api.ReadProcessMemory(handle.get(), address, destination);
        },
        state_.Space, state_.ViewAddress, state_.ViewByteCount);
    // Each row a block of the view's document, so a click names its row by
    // the block and its column by the position in it.
    mmView_->setPlainText(ToQtGrid(services_.codePage, JoinRows(rows)));
}

void TMainForm::ConnectBar(QScrollBar* bar, void (TMainForm::*handler)(ScrollCode, int&)) {
    connect(bar, &QScrollBar::actionTriggered, this,
            [this, bar, handler](int action) { OnBarAction(bar, action, handler); });
    connect(bar, &QScrollBar::sliderReleased, this, [this, bar, handler] {
        int proposal = bar->sliderPosition();
        (this->*handler)(ScrollCode::ThumbReleased, proposal);
        bar->setValue(proposal);
        int position = bar->value();
        (this->*handler)(ScrollCode::EndScroll, position);
    });
}

void TMainForm::OnBarAction(QScrollBar* bar, int action,
                            void (TMainForm::*handler)(ScrollCode, int&)) {
    const auto code = CodeOfAction(action);
    if (!code) {
        return;
    }
    // The bar has already moved its slider to the clamped proposal; once
    // the handler returns, the bar takes that proposal as its value, even
    // when the redraw set the bar elsewhere.
    int proposal = bar->sliderPosition();
    (this->*handler)(*code, proposal);
    bar->setSliderPosition(proposal);
}

void TMainForm::sbViewLowScroll(ScrollCode code, int& scrollPos) {
    const ScrollOutcome outcome =
        LowBarScroll(state_.Space, state_.ViewAddress, {sbViewHigh_->value(), sbViewLow_->value()},
                     code, scrollPos);
    state_.ViewAddress = outcome.viewAddress;
    if (outcome.redraw) {
        RefreshView();
    }
}

void TMainForm::sbViewHighScroll(ScrollCode code, int& scrollPos) {
    const ScrollOutcome outcome = HighBarScroll(
        state_.ViewAddress, {sbViewHigh_->value(), sbViewLow_->value()}, code, scrollPos);
    state_.ViewAddress = outcome.viewAddress;
    if (outcome.redraw) {
        RefreshView();
    }
}

void TMainForm::miWatchClick() {
    // The action toggled its own check mark before this handler ran.
    if (miWatch_->isChecked()) {
        tmWatch_->start();
    } else {
        tmWatch_->stop();
    }
}

void TMainForm::tmWatchTimer() {
    if (state_.WatchBusy) {
        return;
    }
    state_.WatchBusy = true;
    RefreshView();
    state_.WatchBusy = false;
}

void TMainForm::mi64BitViewClick() {
    // The action toggled its own check mark before this handler ran.
    ShowView(mi64BitView_->isChecked() ? ViewWidth::Bits64 : ViewWidth::Bits32);
    RefreshView();
}

void TMainForm::ShowView(ViewWidth wanted) {
    mi64BitView_->setChecked(wanted == ViewWidth::Bits64);
    if (!SwitchView(state_, wanted)) {
        return;
    }
    const BarSpec high = HighBarOf(state_.Space);
    sbViewHigh_->setRange(0, high.maximum);
    sbViewHigh_->setPageStep(high.pageStep);
    ShowSearchRange();
    results_->ViewChanged();
    addresses_->ViewChanged();
    // Holds stay in every view; their addresses take the view's digits.
    holds_->HoldsChanged();
    // A row of the 64-bit view is four characters longer: keep it whole.
    const QSize oneRow = OneRowSize();
    if (width() < oneRow.width()) {
        resize(oneRow.width(), height());
    }
}

void TMainForm::miFontClick() {
    // The dialog opens with the window's font as the system resolved it
    // ("Courier" is a name fontconfig maps to another family) and in points,
    // the unit it offers sizes in. What it gives back unchanged leaves the
    // font as it is, to the pixel.
    const QFont current = client_->font();
    const QFontInfo resolved(current);
    QFont offered(resolved.family());
    offered.setStyleName(resolved.styleName());
    offered.setPointSizeF(resolved.pointSizeF());
    offered.setUnderline(current.underline());
    offered.setStrikeOut(current.strikeOut());
    const QColor color = client_->palette().color(QPalette::Text);
    if (const auto chosen = services_.dialogs.ChooseFont({offered, color})) {
        const QFont& font = chosen->font;
        const bool unchanged =
            font.family() == offered.family() && font.styleName() == offered.styleName() &&
            font.pointSizeF() == offered.pointSizeF() && font.underline() == offered.underline() &&
            font.strikeOut() == offered.strikeOut();
        if (!unchanged) {
            client_->setFont(font);
        }
        // The dump and the lists draw their text in the chosen colour.
        QPalette palette = client_->palette();
        palette.setColor(QPalette::Text, chosen->color);
        palette.setColor(QPalette::WindowText, chosen->color);
        client_->setPalette(palette);
    }
    FormResize();
}

void TMainForm::ShowOverlay(OverlayList* list) {
    // Nothing selected on showing, so that any click, also on the item that
    // was chosen last time, changes the selection and acts.
    list->ResetSelection();
    // A list shown anew starts at its top, wherever the last one was left.
    list->scrollToTop();
    list->show();
    list->raise();
    list->setFocus();
}

void TMainForm::ConnectOverlay(OverlayList* list, void (TMainForm::*handler)()) {
    connect(list, &QListWidget::currentRowChanged, this, [this, handler] { (this->*handler)(); });
}

void TMainForm::ShowApplicationTitle(const std::string& title) {
    // The window's title bar stands in for a task-bar button: while the
    // application title differs from the caption's "KOVA" (a search shows
    // its progress there) the bar shows it. The window system is updated at
    // most ten times a second so a scan is not slowed by its own progress;
    // a title that comes too soon is shown when the interval is over, unless
    // another has replaced it by then, so the last one always shows.
    const bool idle = title == services_.texts.windowCaption;
    if (const std::chrono::milliseconds wait = titleLimit_.Wait(); !idle && wait.count() > 0) {
        if (!titleTimer_->isActive()) {
            titleTimer_->start(wait);
        }
        return;
    }
    ShowTitleNow();
}

void TMainForm::ShowTitleNow() {
    titleTimer_->stop();
    const std::string& title = services_.title.Get();
    titleLimit_.Shown();
    setWindowTitle(title == services_.texts.windowCaption ? caption_ : QtText(title));
    QGuiApplication::sync();
}

}  // namespace kova
