// Overwriting bytes of the target, by prompt or by a click into the dump, and
// moving the search range between the target and a file.
#include <QAction>
#include <QPlainTextEdit>
#include <QTextBlock>

#include "core/codecs.h"
#include "core/range_text.h"
#include "edit/click_mapping.h"
#include "edit/memory_edit.h"
#include "edit/range_transfer.h"
#include "ui/main_form.h"
#include "ui/menu_edit.h"
#include "ui/qt_text.h"

namespace kova {

void TMainForm::EditByMenu(const QAction* item, edit::TextForm form) {
    WindowLink link = Link();
    EditAtPrompt(
        link, CaptionOf(item), state_.ViewAddress,
        [form](edit::EditSession& session, Address address) {
            return session.ReadText(address, edit::kMenuReadCount, form);
        },
        [form](edit::EditSession& session, Address address, const std::string& bytes) {
            session.WriteText(address, bytes, form);
        });
}

void TMainForm::miEditHexClick() {
    EditByMenu(miEditHex_, edit::TextForm::Hex);
}

void TMainForm::miEditStringClick() {
    EditByMenu(miEditString_, edit::TextForm::Display);
}

void TMainForm::mmViewClick() {
    const QTextCursor caret = mmView_->textCursor();
    // A double-byte character is one character in Qt: the column is counted
    // in bytes of the row as the program wrote it.
    const QString rowText = caret.block().text();
    const auto column = static_cast<std::int64_t>(
        FromQt(services_.codePage, rowText.left(caret.positionInBlock())).size());
    const auto cell = edit::MapViewClick(state_.Space, state_.ViewAddress, caret.blockNumber(),
                                         column, caret.selectionEnd() - caret.selectionStart());
    if (!cell) {
        return;
    }
    edit::EditSession session(services_.api, state_.TargetPid, state_.Space);
    if (!session) {
        return;
    }
    const bool hex = cell->form == edit::TextForm::Hex;
    std::string bytes = session.ReadText(cell->address, cell->readCount, cell->form);
    if (services_.dialogs.QueryText(CaptionOf(hex ? miEditHex_ : miEditString_),
                                    state_.Space.Hex(cell->address), bytes)) {
        session.WriteText(cell->address, bytes, cell->form);
    }
    session.Close();
    RefreshView();
}

void TMainForm::miSaveToFileClick() {
    edit::SaveSession save(services_.api, state_.TargetPid, state_.Space);
    if (!save) {
        return;
    }
    const auto file = services_.dialogs.SaveFile(
        {CaptionOf(miSaveToFile_), services_.texts.fileFilter, RangeText()});
    if (!file) {
        return;
    }
    // Refused before the file is touched: a range of the 64-bit view can be
    // far larger than any disk.
    const std::int64_t count = edit::TransferCount(state_.Space, state_.SearchRange);
    if (!edit::HasRoomFor(*file, count > 0 ? static_cast<std::uint64_t>(count) : 0)) {
        services_.dialogs.ShowNotice(services_.texts.notEnoughSpace, NoticeButtons::Ok);
        return;
    }
    // Only Yes replaces a file; closing the question keeps it too.
    if (edit::FileExists(*file) &&
        services_.dialogs.ShowNotice(services_.texts.overwrite, NoticeButtons::YesNo) !=
            NoticeAnswer::Yes) {
        return;
    }
    save.SaveTo(*file, state_.SearchRange);
}

void TMainForm::miLoadFromFileClick() {
    edit::LoadSession load(services_.api, state_.TargetPid, state_.Space);
    if (!load) {
        return;
    }
    const auto file = services_.dialogs.OpenFile(
        {CaptionOf(miLoadFromFile_), services_.texts.fileFilter, lastLoadName_});
    if (!file) {
        return;
    }
    lastLoadName_ = *file;
    if (load.LoadFrom(*file, state_.SearchRange) == edit::LoadOutcome::SizeMismatch) {
        services_.dialogs.ShowNotice(services_.texts.sizeMismatch, NoticeButtons::Ok);
    }
}

}  // namespace kova
