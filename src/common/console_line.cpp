/*
 * Writes a text line to standard output and flushes it.
 */
#include "common/console_line.h"

#include <cstdio>

namespace cloud {

void console_line(const std::string& text) {
    // Copied so the text and its newline go out in one fwrite call.
    std::string line = text;
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace cloud
