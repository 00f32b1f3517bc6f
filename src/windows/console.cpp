/*
 * Sends UTF-8 text to a Windows console as UTF-16, both for direct writeConsole calls and for
 * std::cout and std::cerr once useConsoleForStreams has swapped their buffers. Both routes share
 * one Console record per stream, whose held bytes carry an incomplete character from one write to
 * the next. Streams that do not lead to a console keep their own buffers.
 */
#include "console.h"

#include <iostream>
#include <streambuf>
#include <string>
#include <windows.h>

namespace korvel::windows {

namespace {

struct Console {
    HANDLE handle = nullptr;
    std::string held; // the start of a character whose end has not come yet
};

Console* consoleOf(std::FILE* stream) {
    static Console output{GetStdHandle(STD_OUTPUT_HANDLE), {}};
    static Console error{GetStdHandle(STD_ERROR_HANDLE), {}};
    Console* console = stream == stdout ? &output : stream == stderr ? &error : nullptr;
    // GetConsoleMode fails for a file or a pipe, which is how redirected output is told apart.
    DWORD mode = 0;
    if (!console || !GetConsoleMode(console->handle, &mode))
        return nullptr;
    return console;
}

// The length of `text` without an unfinished UTF-8 sequence at its end.
std::size_t wholeCharacters(std::string_view text) {
    // The lead of an unfinished sequence is at most three bytes from the end. For 61 C5, the lead
    // C5 needs two bytes and has one, so 1 is returned; for C5 BC, back reaches 2, the sequence is
    // complete and the full size counts.
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xC0) == 0x80)
            continue; // a continuation byte: look further back for its lead
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? text.size() - back : text.size();
    }
    return text.size();
}

// Has no put area: a single character goes straight to overflow, so a letter may come in byte by
// byte and relies on the held bytes.
class ConsoleBuffer : public std::streambuf {
public:
    explicit ConsoleBuffer(std::FILE* stream) : stream_(stream) {}

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        return writeConsole(stream_, {&byte, 1}) == ConsoleWrite::Written ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* text, std::streamsize size) override {
        return writeConsole(stream_, {text, static_cast<std::size_t>(size)}) ==
                       ConsoleWrite::Written
                   ? size
                   : 0;
    }

private:
    std::FILE* stream_;
};

} // namespace

ConsoleWrite writeConsole(std::FILE* stream, std::string_view utf8) {
    Console* console = consoleOf(stream);
    if (!console)
        return ConsoleWrite::NotConsole;
    // What went to the stream through the C library comes first.
    std::fflush(stream);
    std::string text = std::move(console->held);
    text.append(utf8);
    const std::size_t whole = wholeCharacters(text);
    console->held = text.substr(whole);
    text.resize(whole);
    // Only part of a character so far: it counts as written, and the conversion, which rejects a
    // zero length, is not reached.
    if (text.empty())
        return ConsoleWrite::Written;
    const int units =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
    // One call may take fewer units than offered; giving up at zero written keeps the loop from
    // running forever.
    for (std::size_t at = 0; at < wide.size();) {
        DWORD written = 0;
        if (!WriteConsoleW(console->handle, wide.data() + at, static_cast<DWORD>(wide.size() - at),
                           &written, nullptr) ||
            written == 0)
            return ConsoleWrite::Failed;
        at += written;
    }
    return ConsoleWrite::Written;
}

void useConsoleForStreams() {
    // Static, because the streams keep pointers to these buffers after the function returns.
    static ConsoleBuffer output(stdout);
    static ConsoleBuffer error(stderr);
    if (consoleOf(stdout))
        std::cout.rdbuf(&output);
    if (consoleOf(stderr))
        std::cerr.rdbuf(&error);
}

} // namespace korvel::windows
