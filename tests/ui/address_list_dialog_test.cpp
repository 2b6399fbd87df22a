// Open Address List and Save Address List through Qt's real file dialogs
// and the real prompt, in the build's texts and code page: the titles, the
// filters as the dialog shows them, a table saved and opened again by name,
// and a description typed in the build's characters. Built once for each
// build.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <functional>
#include <string>

#include "tests/support/files.h"
#include "tests/support/main_form_fixture.h"
#include "tests/support/modal_watchdog.h"
#include "tests/support/window_driver.h"
#include "ui/address_table_model.h"
#include "ui/qt_text.h"

namespace kova::testing {
namespace {

constexpr std::uint32_t kPid = 0x20;
constexpr Address kData = 0x00400000;

class AddressListDialogTest : public RealDialogsFormTest {
  protected:
    AddressListDialogTest() {
        api_.AddProcess(kPid, "p").AddRegion(kData, 0x1000, target::PAGE_READWRITE);
        form_.resize(800, 400);
        form_.show();
        form_.State().TargetPid = kPid;
    }

    // Runs action on the next modal dialog once it is open.
    static void WhenModal(std::function<void(QWidget*)> action) {
        QTimer::singleShot(0, [action] {
            QWidget* dialog = QApplication::activeModalWidget();
            ASSERT_NE(dialog, nullptr);
            action(dialog);
        });
    }
    // Types into the open dialog's field and confirms, as a user does.
    static void Type(QWidget* dialog, const char* field, const QString& text) {
        auto* edit = dialog->findChild<QLineEdit*>(field);
        ASSERT_NE(edit, nullptr) << field;
        QApplication::setActiveWindow(dialog);
        edit->setFocus();
        edit->selectAll();
        QTest::keyClicks(edit, text);
        QTest::keyClick(edit, Qt::Key_Return);
    }
    static QStringList Filters(QWidget* dialog) {
        auto* combo = dialog->findChild<QComboBox*>("fileTypeCombo");
        QStringList texts;
        for (int i = 0; combo != nullptr && i < combo->count(); ++i) {
            texts << combo->itemText(i);
        }
        return texts;
    }
    QString Qt(const std::string& text) const { return ToQt(codePage_, text); }
    // The filters' descriptions of the build's table, as the dialog shows them.
    QStringList ExpectedFilters() const {
        const QStringList parts = Qt(texts_.addressListFilter).split('|');
        return {parts[0], parts[2], parts[4]};
    }

    test::TempDir dir_;
    ModalWatchdog watchdog_{10000};
};

TEST_F(AddressListDialogTest, ATableIsSavedAndOpenedByNameThroughTheRealDialogs) {
    // Add Address's two prompts, answered as each opens: the address, then
    // no description.
    QStringList answers{"400010", ""};
    QPointer<QWidget> answered;
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        QWidget* prompt = QApplication::activeModalWidget();
        if (prompt == nullptr || prompt == answered || answers.isEmpty() ||
            prompt->findChild<QLineEdit*>("queryField") == nullptr) {
            return;
        }
        answered = prompt;
        Type(prompt, "queryField", answers.takeFirst());
    });
    answerer.start(20);
    Trigger(form_, "miAddAddress");
    answerer.stop();
    EXPECT_TRUE(answers.isEmpty());
    // A description in the build's own characters, as the list's editor
    // takes it.
    const QString description =
        texts_.codePage == "CP932" ? QString::fromUtf8("所持金") : QString::fromUtf8("Gold \u00e9");
    auto* model = static_cast<AddressTableModel*>(
        form_.findChild<QAbstractItemView*>("lvAddressList")->model());
    ASSERT_EQ(model->rowCount(), 1);
    model->setData(model->index(0, AddressTableModel::Description), description, Qt::EditRole);

    const QString name = QString::fromStdString((dir_.path() / "game.kovalist").string());
    WhenModal([&](QWidget* dialog) {
        EXPECT_EQ(dialog->objectName(), "sdSave");
        EXPECT_EQ(dialog->windowTitle(), Qt(texts_.miSaveAddressList));
        EXPECT_EQ(Filters(dialog), ExpectedFilters());
        Type(dialog, "fileNameEdit", name);
    });
    Trigger(form_, "miSaveAddressList");
    ASSERT_TRUE(std::filesystem::exists(dir_.path() / "game.kovalist"));

    model->setData(model->index(0, AddressTableModel::Description), QString("changed"),
                   Qt::EditRole);
    WhenModal([&](QWidget* dialog) {
        EXPECT_EQ(dialog->objectName(), "odOpen");
        EXPECT_EQ(dialog->windowTitle(), Qt(texts_.miOpenAddressList));
        EXPECT_EQ(Filters(dialog), ExpectedFilters());
        Type(dialog, "fileNameEdit", name);
    });
    Trigger(form_, "miOpenAddressList");
    ASSERT_EQ(model->rowCount(), 1);
    EXPECT_EQ(model->Text(0, AddressTableModel::Description), description)
        << "kept whole through the file";
    EXPECT_EQ(model->Text(0, AddressTableModel::Address), "00400010");
}

}  // namespace
}  // namespace kova::testing
