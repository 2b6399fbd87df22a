// The font dialog: Qt's font chooser with a colour beside its effects, as
// the window's font command offers them together.
#pragma once

#include <QDialog>

#include "ui/dialogs.h"

class QComboBox;
class QFontDialog;

namespace kova {

class FontColorDialog : public QDialog {
    Q_OBJECT
  public:
    FontColorDialog(const FontChoice& initial, const QString& ok, const QString& cancel,
                    QWidget* parent = nullptr);

    FontChoice Choice() const;

  private:
    QFontDialog* fonts_;
    QComboBox* colors_;
};

}  // namespace kova
