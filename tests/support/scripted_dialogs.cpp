/*
 * Each dialog is recorded first, then the WhileOpen action runs, and only then is an answer taken
 * from the front of its queue. That order lets the action look at the call just made, or queue the
 * very answer it will get. Open-file and save-file dialogs draw on one queue, so a test lists
 * their answers in the order the dialogs appear.
 */
#include "tests/support/scripted_dialogs.h"

#include <gtest/gtest.h>

namespace kova::testing {

namespace {

template <typename T>
bool Take(std::deque<T>& queue, T& out, const char* what) {
    if (queue.empty()) {
        // ADD_FAILURE marks the test failed without stopping it, so out keeps the caller's default
        // and that becomes the answer.
        ADD_FAILURE() << "unexpected " << what << ": no answer queued";
        return false;
    }
    out = std::move(queue.front());
    queue.pop_front();
    return true;
}

}  // namespace

bool ScriptedDialogs::QueryText(const std::string& caption, const std::string& prompt,
                                std::string& text) {
    calls_.push_back(QueryCall{caption, prompt, text});
    Open();
    QueryAnswer answer{};
    if (!Take(queries_, answer, "prompt") || !answer.ok) {
        // text still holds what the caller offered, on Cancel as on an empty queue.
        return false;
    }
    text = answer.text;
    return true;
}

NoticeAnswer ScriptedDialogs::ShowNotice(const std::string& message, NoticeButtons buttons) {
    calls_.push_back(NoticeCall{title_.Get(), message, buttons});
    Open();
    NoticeAnswer answer = NoticeAnswer::None;
    Take(notices_, answer, "notice");
    return answer;
}

std::optional<std::filesystem::path> ScriptedDialogs::OpenFile(const FileDialogRequest& request) {
    calls_.push_back(FileCall{false, request});
    Open();
    std::optional<std::filesystem::path> answer;
    Take(files_, answer, "open-file dialog");
    return answer;
}

std::optional<std::filesystem::path> ScriptedDialogs::SaveFile(const FileDialogRequest& request) {
    calls_.push_back(FileCall{true, request});
    Open();
    std::optional<std::filesystem::path> answer;
    Take(files_, answer, "save-file dialog");
    return answer;
}

std::optional<FontChoice> ScriptedDialogs::ChooseFont(const FontChoice& initial) {
    calls_.push_back(FontCall{initial});
    Open();
    std::optional<FontChoice> answer;
    Take(fonts_, answer, "font dialog");
    return answer;
}

}  // namespace kova::testing
