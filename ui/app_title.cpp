/*
 * Stores the title first, then passes the stored copy on.
 */
#include "ui/app_title.h"

namespace kova {

void ApplicationTitle::Set(const std::string& text) {
    text_ = text;
    if (listener_) {
        listener_(text_);
    }
}

}  // namespace kova
