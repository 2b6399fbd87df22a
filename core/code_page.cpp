#include "core/code_page.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <utility>

namespace kova {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kUnmappable = '?';

// Owns one iconv descriptor; an unusable one (unknown name) reports !Ok().
class IconvHandle {
  public:
    IconvHandle(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~IconvHandle() {
        if (Ok()) {
            iconv_close(cd_);
        }
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;

    bool Ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    // Back in the initial shift state, as a new descriptor would be.
    iconv_t Get() const {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        return cd_;
    }

  private:
    iconv_t cd_;
};

struct Utf8Step {
    std::size_t length;  // bytes to consume, at least 1
    bool valid;
};

// The UTF-8 sequence at the front of s (s not empty). For a malformed one the
// length is that of its longest well-formed prefix, or 1, so a truncated
// character costs one '?' and the byte that broke it is read again.
Utf8Step NextUtf8(std::string_view s) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = at(0);
    if (lead < 0x80) {
        return {1, true};
    }
    std::size_t need = 0;
    // Bounds of the first trail byte; they exclude overlong forms, surrogates
    // and code points above 10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return {1, false};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= s.size() || at(i) < low || at(i) > high) {
            return {i, false};
        }
        low = 0x80;
        high = 0xBF;
    }
    return {need + 1, true};
}

// Runs input through cd. Where iconv stops at bytes it cannot take,
// onError(rest) names how many to skip and what to write instead, and the
// conversion resumes after them.
template <typename OnError>
std::string Convert(iconv_t cd, std::string_view input, std::size_t expected, OnError onError) {
    std::string out(expected + 16, '\0');
    std::size_t used = 0;
    // One iconv call, repeated with more room until it stops for another
    // reason; gives that reason's errno, or 0 when all went through. Null
    // input returns the code page to its initial shift state.
    const auto run = [&](char** in, std::size_t* inLeft) {
        for (;;) {
            char* outPtr = out.data() + used;
            std::size_t outLeft = out.size() - used;
            const std::size_t result = iconv(cd, in, inLeft, &outPtr, &outLeft);
            const int error = errno;
            used = static_cast<std::size_t>(outPtr - out.data());
            if (result != static_cast<std::size_t>(-1)) {
                return 0;
            }
            if (error != E2BIG) {
                return error;
            }
            out.resize(out.size() * 2);
        }
    };
    // glibc's iconv takes char** but does not write through it.
    char* in = const_cast<char*>(input.data());
    std::size_t inLeft = input.size();
    // EILSEQ, or EINVAL when the input ends inside a character. Skipping at
    // least one byte each time guarantees the loop ends.
    while (run(&in, &inLeft) != 0 && inLeft > 0) {
        run(nullptr, nullptr);
        const auto [skip, replacement] = onError(std::string_view(in, inLeft));
        if (out.size() - used < replacement.size()) {
            out.resize(out.size() * 2 + replacement.size());
        }
        std::copy(replacement.begin(), replacement.end(),
                  out.begin() + static_cast<std::ptrdiff_t>(used));
        used += replacement.size();
        const std::size_t step = std::clamp<std::size_t>(skip, 1, inLeft);
        in += step;
        inLeft -= step;
    }
    run(nullptr, nullptr);
    out.resize(used);
    return out;
}

// The first of the tag characters U+E0000..U+E007F (F3 A0 80 80 to
// F3 A0 81 BF), or npos. F3 is never a trail byte, so a match always starts
// a character.
std::size_t FindTagCharacter(std::string_view s) {
    for (std::size_t at = s.find('\xF3'); at != std::string_view::npos;
         at = s.find('\xF3', at + 1)) {
        if (s.size() - at >= 4 && s[at + 1] == '\xA0' &&
            (s[at + 2] == '\x80' || s[at + 2] == '\x81') &&
            (static_cast<unsigned char>(s[at + 3]) & 0xC0) == 0x80) {
            return at;
        }
    }
    return std::string_view::npos;
}

// Used when the code page's name is unknown to iconv: ASCII only.
std::string AsciiFromUtf8(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    while (!utf8.empty()) {
        const Utf8Step step = NextUtf8(utf8);
        out.push_back(step.valid && step.length == 1 ? utf8.front() : kUnmappable);
        utf8.remove_prefix(step.length);
    }
    return out;
}

std::string AsciiToUtf8(std::string_view bytes, std::string_view substitute) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) < 0x80) {
            out.push_back(c);
        } else {
            out.append(substitute);
        }
    }
    return out;
}

// The longest character a code page of the program has, in bytes; iconv
// tells an incomplete one from an invalid one, so a character is found by
// offering one more byte at a time.
constexpr std::size_t kLongestCharacter = 4;

}  // namespace

// Opening a converter costs more than converting a row of the dump, so each
// direction is opened once. An iconv descriptor keeps state between calls:
// the lock lets threads share the code page.
struct CodePage::Converters {
    explicit Converters(const std::string& name)
        : fromUtf8(name.c_str(), "UTF-8"), toUtf8("UTF-8", name.c_str()) {}

    std::mutex mutex;
    IconvHandle fromUtf8;
    IconvHandle toUtf8;
};

CodePage::CodePage(std::string name)
    : name_(std::move(name)), converters_(std::make_unique<Converters>(name_)) {}

CodePage::~CodePage() = default;

std::string CodePage::FromUtf8(std::string_view utf8) const {
    if (utf8.empty()) {
        return {};
    }
    const IconvHandle& handle = converters_->fromUtf8;
    if (!handle.Ok()) {
        return AsciiFromUtf8(utf8);
    }
    const std::lock_guard lock(converters_->mutex);
    // One '?' per character: a whole sequence when it is well formed (the
    // code page just lacks it), its broken prefix when it is not.
    const auto onError = [](std::string_view rest) {
        return std::pair{NextUtf8(rest).length, std::string_view(&kUnmappable, 1)};
    };
    // glibc's converters drop the tag characters without reporting them; no
    // code page holds one, so each is cut out here and becomes '?'.
    std::string out;
    for (;;) {
        const std::size_t tag = FindTagCharacter(utf8);
        const std::string_view piece = utf8.substr(0, tag);
        out += Convert(handle.Get(), piece, piece.size(), onError);
        if (tag == std::string_view::npos) {
            return out;
        }
        out += kUnmappable;
        utf8.remove_prefix(tag + 4);
    }
}

std::string CodePage::FromUtf8(std::string_view utf8, std::size_t maxBytes) const {
    std::string bytes = FromUtf8(utf8);
    if (bytes.size() <= maxBytes) {
        return bytes;
    }
    std::size_t kept = 0;
    for (const CodePageCharacter& character : Characters(bytes)) {
        if (kept + character.size > maxBytes) {
            break;
        }
        kept += character.size;
    }
    bytes.resize(kept);
    return bytes;
}

std::string CodePage::ToUtf8(std::string_view bytes) const {
    return ToUtf8(bytes, kReplacementUtf8);
}

std::string CodePage::ToUtf8(std::string_view bytes, std::string_view substitute) const {
    if (bytes.empty()) {
        return {};
    }
    const IconvHandle& handle = converters_->toUtf8;
    if (!handle.Ok()) {
        return AsciiToUtf8(bytes, substitute);
    }
    const std::lock_guard lock(converters_->mutex);
    // One byte at a time: after a lead byte with a bad trail byte, the trail
    // byte may itself be a character and must not be lost.
    return Convert(handle.Get(), bytes, bytes.size() * 3, [substitute](std::string_view) {
        return std::pair{std::size_t{1}, substitute};
    });
}

std::vector<CodePageCharacter> CodePage::Characters(std::string_view bytes) const {
    std::vector<CodePageCharacter> characters;
    characters.reserve(bytes.size());
    const IconvHandle& handle = converters_->toUtf8;
    if (!handle.Ok()) {
        for (const char c : bytes) {
            characters.push_back(
                {1, static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : ""});
        }
        return characters;
    }
    const std::lock_guard lock(converters_->mutex);
    std::array<char, 4 * kLongestCharacter> out{};
    while (!bytes.empty()) {
        CodePageCharacter character{1, {}};  // undefined unless a conversion succeeds
        for (std::size_t size = 1; size <= std::min(kLongestCharacter, bytes.size()); ++size) {
            char* in = const_cast<char*>(bytes.data());
            std::size_t inLeft = size;
            char* outPtr = out.data();
            std::size_t outLeft = out.size();
            const std::size_t result = iconv(handle.Get(), &in, &inLeft, &outPtr, &outLeft);
            if (result != static_cast<std::size_t>(-1) && inLeft == 0) {
                character = {size, std::string(out.data(), outPtr)};
                break;
            }
            if (errno != EINVAL) {
                break;  // not the start of any character of the code page
            }
        }
        characters.push_back(std::move(character));
        bytes.remove_prefix(characters.back().size);
    }
    return characters;
}

}  // namespace kova
