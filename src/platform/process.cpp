#include "platform/process.h"

#include <charconv>

namespace kestrive {

namespace {
constexpr std::string_view kExitCode = "PROCESS_EXIT";
}

Error exitError(std::uint32_t code) {
    return Error::wrap(std::string(kExitCode), Error::code(std::to_string(code)));
}

std::optional<std::uint32_t> exitCodeOf(const Error& err) {
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
        const std::string& text = e->text();
        if (text.size() <= kExitCode.size() + 2 || text.compare(0, kExitCode.size(), kExitCode) != 0 ||
            text.compare(kExitCode.size(), 2, ": ") != 0 || e->cause() == nullptr) {
            continue;
        }
        std::string_view digits = e->cause()->text();
        std::uint32_t code = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
        if (ec == std::errc() && end == digits.data() + digits.size()) return code;
    }
    return std::nullopt;
}

Result<std::uint32_t> runConsole(const std::string& program, const std::vector<std::string>& args) {
    ProcessRequest request;
    request.program = program;
    request.args = args;
    request.window = ProcessWindow::newConsole;
    Result<std::uint32_t> out;
    Error err = runProcess(request);
    if (!err) return out;
    if (auto code = exitCodeOf(err)) {
        out.value = *code;
        return out;
    }
    out.err = std::move(err);
    return out;
}

std::string quoteArgument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only before a quote: double them there.
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    // The closing quote follows: trailing backslashes must not escape it.
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::string commandLine(std::string_view program, const std::vector<std::string>& args) {
    std::string line = quoteArgument(program);
    for (const auto& a : args) {
        line.push_back(' ');
        line += quoteArgument(a);
    }
    return line;
}

}  // namespace kestrive
