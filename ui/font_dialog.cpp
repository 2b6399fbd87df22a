/*
 * Joins a font chooser and a colour list in one dialog with a single pair of buttons. The
 * constructor sets both widgets from the initial choice, and Choice reads their present state each
 * time it is called. Choice does not look at how the dialog ended, so the caller has to check for
 * acceptance first.
 */
#include "ui/font_dialog.h"

#include <QComboBox>
#include <QFontDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace kova {
namespace {

struct NamedColor {
    const char* name;
    QRgb rgb;
};

// The sixteen colours desktop font dialogs have long offered.
constexpr NamedColor kColors[] = {
    {"Black", 0x000000},  {"Maroon", 0x800000},  {"Green", 0x008000}, {"Olive", 0x808000},
    {"Navy", 0x000080},   {"Purple", 0x800080},  {"Teal", 0x008080},  {"Gray", 0x808080},
    {"Silver", 0xC0C0C0}, {"Red", 0xFF0000},     {"Lime", 0x00FF00},  {"Yellow", 0xFFFF00},
    {"Blue", 0x0000FF},   {"Fuchsia", 0xFF00FF}, {"Aqua", 0x00FFFF},  {"White", 0xFFFFFF},
};

// QPixmap needs the GUI application to exist, so this cannot run during static initialisation.
QIcon Swatch(const QColor& color) {
    QPixmap pixmap(16, 12);
    pixmap.fill(color);
    return QIcon(pixmap);
}

}  // namespace

FontColorDialog::FontColorDialog(const FontChoice& initial, const QString& ok,
                                 const QString& cancel, QWidget* parent)
    : QDialog(parent), fonts_(new QFontDialog(initial.font, this)), colors_(new QComboBox(this)) {
    setObjectName("fdFont");
    setWindowTitle(fonts_->windowTitle());
    // Embedded: its own buttons give way to this dialog's.
    fonts_->setOptions(QFontDialog::NoButtons | QFontDialog::DontUseNativeDialog);
    // QFontDialog is a window of its own by default; as a plain widget it takes its place in the
    // layout.
    fonts_->setWindowFlags(Qt::Widget);
    fonts_->setCurrentFont(initial.font);

    colors_->setObjectName("fdFontColor");
    for (const NamedColor& named : kColors) {
        // The colour goes in as item data, which findData and Choice work with; the name is only
        // shown.
        colors_->addItem(Swatch(QColor(named.rgb)), named.name, QColor(named.rgb));
    }
    // QColor equality includes alpha, so a half-transparent red does not match Red and gets an
    // entry of its own.
    int current = colors_->findData(initial.color);
    if (current < 0) {
        // A colour of its own (a dark desktop theme's text, say) stays offered.
        colors_->insertItem(0, Swatch(initial.color), initial.color.name(), initial.color);
        current = 0;
    }
    colors_->setCurrentIndex(current);

    auto* okButton = new QPushButton(ok, this);
    auto* cancelButton = new QPushButton(cancel, this);
    okButton->setObjectName("fdFontOk");
    cancelButton->setObjectName("fdFontCancel");
    okButton->setDefault(true);
    connect(okButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);

    auto* colorRow = new QHBoxLayout;
    auto* colorLabel = new QLabel(tr("&Color"), this);
    // The buddy makes the label's mnemonic, Alt+C, move the focus to the list.
    colorLabel->setBuddy(colors_);
    colorRow->addWidget(colorLabel);
    colorRow->addWidget(colors_);
    colorRow->addStretch();
    colorRow->addWidget(okButton);
    colorRow->addWidget(cancelButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(fonts_);
    layout->addLayout(colorRow);
}

FontChoice FontColorDialog::Choice() const {
    return {fonts_->currentFont(), colors_->currentData().value<QColor>()};
}

}  // namespace kova
