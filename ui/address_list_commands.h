// The address list's commands: the panel below the dump (Address List,
// Ctrl+B), Add Address, Open Address List and Save Address List, the edits
// of its cells and its keys, and its refresh every 250 ms while shown. The
// entries themselves are edit::AddressList's.
#pragma once

#include <QObject>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "edit/address_list.h"
#include "ui/window_link.h"

class QAction;
class QTimer;

namespace kova {

class AddressListPanel;
class AddressTableModel;

class AddressListCommands : public QObject {
    Q_OBJECT
  public:
    // How often a shown list reads its values again.
    static constexpr int kRefreshMs = 250;

    // Shows the list in panel; focusDump gives the keyboard back to the
    // dump; holdsReleased is told, on the window's thread, after the
    // holds' own rounds released some.
    AddressListCommands(WindowLink link, AddressListPanel* panel, std::function<void()> focusDump,
                        std::function<void()> holdsReleased, QObject* parent = nullptr);
    ~AddressListCommands() override;

    // The list, in the target and the view the state names now.
    edit::AddressList& List();
    AddressTableModel* Model() const { return model_; }

    // The check item that tells whether the panel is shown.
    void SetCheckItem(QAction* item);

    void miAddressListClick();
    void miAddAddressClick(const QAction* item);
    void miOpenAddressListClick(const QAction* item);
    void miSaveAddressListClick(const QAction* item);

    // Hold Number: the entry of the address in the format, made when there
    // is none as Add Address makes it, held by the rule. False for a rule
    // that is not one.
    bool HoldAt(Address address, const NumberFormat& format, const std::string& rule);
    // Entries or holds came or went: the model is drawn again, and the
    // first entry shows the panel.
    void Changed();

    // Where the current row's entry points now, while the panel has the
    // keyboard; none otherwise, or where it resolves to nothing.
    std::optional<Address> CurrentRowAddress();

    // The target or the view changed: the entries resolve there.
    void ProcessChanged(ProcessId processId);
    void ViewChanged();
    // Quit: nothing is held after it.
    void ReleaseAll();

  private:
    void Show(bool focus);
    void Hide();
    bool Shown() const;
    // Whether the panel, or an editor in it, has the keyboard.
    bool HasKeyboard() const;
    // Reads the entries again, while the panel is shown.
    void RefreshShown();
    bool EditCell(edit::AddressList::Id id, int column, const QString& text);
    void GoTo(int row);
    void ToggleHold(const std::vector<int>& rows);
    void Remove(const std::vector<int>& rows);
    void Copy(const std::vector<int>& rows);
    // A notice shown once the edit under way has ended.
    void NoticeLater(const std::string& message);

    WindowLink link_;
    AddressListPanel* panel_;
    std::function<void()> focusDump_;
    std::optional<edit::AddressList> list_;
    AddressTableModel* model_ = nullptr;
    QTimer* refresh_ = nullptr;
    QAction* checkItem_ = nullptr;
    std::filesystem::path lastTable_;  // the dialogs offer it again
};

}  // namespace kova
