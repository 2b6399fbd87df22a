// The application title: the program's task-bar text, the caption of every
// notice and the progress display of the searches. Distinct from the main
// window's caption, which names the target.
#pragma once

#include <functional>
#include <string>

namespace kova {

class ApplicationTitle {
  public:
    explicit ApplicationTitle(std::string initial = "KOVA") : text_(std::move(initial)) {}

    const std::string& Get() const { return text_; }
    void Set(const std::string& text);

    // Called after every change; the window shows the title with it.
    void OnChange(std::function<void(const std::string&)> listener) {
        listener_ = std::move(listener);
    }

  private:
    std::string text_;
    std::function<void(const std::string&)> listener_;
};

}  // namespace kova
