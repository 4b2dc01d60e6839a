/*
 * Runs the system's stand-alone Lua 5.2 program through popen, with each argument single-quoted as
 * one shell word and standard input empty. Standard output is read from the pipe, and the exit
 * status is decoded with the wait macros. Standard error is sent to a temporary file, read back
 * when asked for, then removed.
 */
#include "stocklua.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Wraps text in single quotes and turns each quote into '\'' (close, escaped quote, reopen), so
// it's becomes 'it'\''s' and the shell passes it as one word.
std::string shellWord(const std::string& text)
{
    std::string word = "'";
    for (char c : text)
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

} // namespace

std::string StockLua::run(const std::vector<std::string>& arguments, int* status, std::string* errors)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string errPath = std::string(tmp && *tmp ? tmp : "/tmp") + "/stocklua-XXXXXX";
    // mkstemp rewrites the trailing XXXXXX in place, which needs the writable buffer; only the
    // name is kept, and the shell's redirection reopens it.
    const int errFd = mkstemp(&errPath[0]);
    if (errFd >= 0)
        close(errFd);
    std::string command = shellWord(LUA52_PROGRAM);
    for (const std::string& argument : arguments)
        command += " " + shellWord(argument);
    command += " </dev/null 2>" + shellWord(errPath);
    std::string out;
    *status = -1;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        const int result = pclose(pipe);
        if (result != -1 && WIFEXITED(result))
            *status = WEXITSTATUS(result);
    }
    if (errors) {
        std::ifstream in(errPath, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        *errors = text.str();
    }
    unlink(errPath.c_str());
    return out;
}
