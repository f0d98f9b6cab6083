// What dxconv says on standard error: one line per message, whatever bytes
// the names in it hold.
#pragma once

#include <string>
#include <string_view>

namespace dxconv {

// `name` as it stands when it holds no control character; otherwise in
// double quotes with C-style escapes ("a\nb", "\033[2J"), so that it can
// neither break a line nor reach the terminal as a control sequence.
std::string Quoted(std::string_view name);

// `text` with every control character escaped, so that it is one line.
std::string OneLine(std::string_view text);

// Writes "dxconv: TEXT" as one line on standard error.
void Report(std::string_view text);

}  // namespace dxconv
