#pragma once
// Console lines of the modules' runs, written to the process's standard
// output (file descriptor 1) and flushed at once.

#include <string>

namespace cloud {

void console_line(const std::string& text);

}  // namespace cloud
