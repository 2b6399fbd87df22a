// A Dialogs double for window tests: answers from a queue and records every
// call with what it was shown. A call with no answer queued fails the test.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "ui/app_title.h"
#include "ui/dialogs.h"

namespace kova::testing {

struct QueryCall {
    std::string caption;
    std::string prompt;
    std::string text;  // the text offered
};

struct NoticeCall {
    std::string caption;  // the application title when shown
    std::string message;
    NoticeButtons buttons;
};

struct FileCall {
    bool save;
    FileDialogRequest request;
};

struct FontCall {
    FontChoice initial;
};

using DialogCall = std::variant<QueryCall, NoticeCall, FileCall, FontCall>;

// An answer to a prompt: OK with a text, or Cancel.
struct QueryAnswer {
    bool ok;
    std::string text;
};

class ScriptedDialogs : public Dialogs {
  public:
    explicit ScriptedDialogs(const ApplicationTitle& title) : title_(title) {}

    void AnswerQuery(std::string text) { queries_.push_back({true, std::move(text)}); }
    void CancelQuery() { queries_.push_back({false, {}}); }
    void AnswerNotice(NoticeAnswer answer) { notices_.push_back(answer); }
    void AnswerFile(std::optional<std::filesystem::path> path) {
        files_.push_back(std::move(path));
    }
    void AnswerFont(std::optional<FontChoice> choice) { fonts_.push_back(std::move(choice)); }

    // Runs while each dialog is "open", before it answers: a test can let
    // the event loop turn there, as it does behind a real modal dialog.
    void WhileOpen(std::function<void()> action) { whileOpen_ = std::move(action); }

    const std::vector<DialogCall>& Calls() const { return calls_; }
    void ClearCalls() { calls_.clear(); }
    template <typename T>
    std::vector<T> CallsOf() const {
        std::vector<T> out;
        for (const auto& call : calls_) {
            if (const T* c = std::get_if<T>(&call)) {
                out.push_back(*c);
            }
        }
        return out;
    }
    bool AllAnswersUsed() const {
        return queries_.empty() && notices_.empty() && files_.empty() && fonts_.empty();
    }

    bool QueryText(const std::string& caption, const std::string& prompt,
                   std::string& text) override;
    NoticeAnswer ShowNotice(const std::string& message, NoticeButtons buttons) override;
    std::optional<std::filesystem::path> OpenFile(const FileDialogRequest& request) override;
    std::optional<std::filesystem::path> SaveFile(const FileDialogRequest& request) override;
    std::optional<FontChoice> ChooseFont(const FontChoice& initial) override;

  private:
    const ApplicationTitle& title_;
    std::deque<QueryAnswer> queries_;
    std::deque<NoticeAnswer> notices_;
    std::deque<std::optional<std::filesystem::path>> files_;
    std::deque<std::optional<FontChoice>> fonts_;
    std::vector<DialogCall> calls_;
    std::function<void()> whileOpen_;

    void Open() {
        if (whileOpen_) {
            whileOpen_();
        }
    }
};

}  // namespace kova::testing
