#ifndef STOCKLUA_H
#define STOCKLUA_H

#include <string>
#include <vector>

// The system's stand-alone Lua 5.2 interpreter (lua5.2), the baseline that
// the plug-in's interpreter is compared with.
class StockLua {
public:
    // Runs lua5.2 with `arguments` (each passed as one word, standard input
    // empty); returns its standard output, and its exit status in `status`
    // (-1 when it could not be run). Standard error goes to `errors`.
    static std::string run(const std::vector<std::string>& arguments, int* status, std::string* errors = nullptr);
};

#endif // STOCKLUA_H
