// Reading a text written in POSIX shell syntax, without a shell.
#pragma once

#include <string>
#include <vector>

namespace qvkit {

// The words a POSIX shell makes of `text`: blanks part them, and quotes and
// backslashes work as the shell's do (inside double quotes a backslash only
// escapes $ ` " \ and a line end). Nothing is expanded or run: $, `, ; and
// the like stay literal characters. An unclosed quote raises ValueError.
std::vector<std::string> shell_words(const std::string& text);

}  // namespace qvkit
