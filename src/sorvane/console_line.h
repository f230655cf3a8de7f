#pragma once
// Console lines of the segmentation run, written to the process's standard
// output and flushed at once.

#include <string>

namespace sorvane {

void console_line(const std::string& text);

}  // namespace sorvane
