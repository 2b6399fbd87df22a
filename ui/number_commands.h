// The number settings (Settings > Number: the six types, Unsigned, Big
// Endian, Every Byte), fixed while numbers are listed, and Edit Number,
// which reads and writes one number in them.
#pragma once

#include <QObject>

#include <array>

#include "ui/window_link.h"

class QAction;
class QMenu;

namespace kova {

class NumberCommands : public QObject {
    Q_OBJECT
  public:
    explicit NumberCommands(WindowLink link, QObject* parent = nullptr);

    // Adds the Number submenu to settings, its type item of the state's
    // format checked.
    void CreateMenu(QMenu* settings);
    void miEditNumberClick(const QAction* item);
    // The settings can change only while no number is listed.
    void NumbersListed(bool listed);

  private:
    void miNumberTypeClick(QAction* chosen);
    void miNumberCheckClick();

    WindowLink link_;
    std::array<QAction*, 6> miNumberTypes_{};  // in menu order
    QAction* miUnsigned_ = nullptr;
    QAction* miBigEndian_ = nullptr;
    QAction* miEveryByte_ = nullptr;
};

}  // namespace kova
