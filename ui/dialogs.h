// The one seam through which every command asks and tells the user. The
// window never opens a modal dialog itself: it calls this interface, which
// the program fills with Qt dialogs and the tests with a scripted double.
#pragma once

#include <QColor>
#include <QFont>

#include <filesystem>
#include <optional>
#include <string>

namespace kova {

enum class NoticeButtons { Ok, YesNo };

// The button that closed a notice; None when it was closed by its close box.
enum class NoticeAnswer { None, Ok, Yes, No };

struct FileDialogRequest {
    std::string title;               // code-page text
    std::string filter;              // "description|pattern|description|pattern"
    std::filesystem::path fileName;  // offered name; empty offers none
};

// What the font dialog offers and gives: a font and the colour of the text.
struct FontChoice {
    QFont font;
    QColor color;
};

class Dialogs {
  public:
    virtual ~Dialogs() = default;

    // A one-line prompt. On OK, text becomes the field's content and the
    // result is true; otherwise text is left as it was. Texts are code-page
    // bytes; typing stops at 255 bytes.
    virtual bool QueryText(const std::string& caption, const std::string& prompt,
                           std::string& text) = 0;

    // A message box captioned with the application title; each line of a
    // message of several lines is shown.
    virtual NoticeAnswer ShowNotice(const std::string& message, NoticeButtons buttons) = 0;

    virtual std::optional<std::filesystem::path> OpenFile(const FileDialogRequest& request) = 0;
    virtual std::optional<std::filesystem::path> SaveFile(const FileDialogRequest& request) = 0;

    // The chosen font and colour, or nullopt when cancelled.
    virtual std::optional<FontChoice> ChooseFont(const FontChoice& initial) = 0;
};

}  // namespace kova
