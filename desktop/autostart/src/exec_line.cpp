// The Exec key of a Desktop Entry: arguments separated by spaces, an
// argument with reserved characters in double quotes with the quote, the
// backquote, the dollar and the backslash escaped by a backslash, and "%"
// starting a field code ("%%" is a literal percent). Beneath that, every
// string value escapes its own backslashes.

#include <utility>

#include <fmt/format.h>

#include "qor/desktop/autostart/entry.hpp"

namespace qor_desktop::autostart {

std::string exec_value(std::string_view exe) {
  std::string arg = "\"";
  for (char c : exe) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
    if (c == '%') arg += '%';
    arg += c;
  }
  arg += "\" ";
  arg += kAutostartArg;
  std::string value;
  for (char c : arg) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

namespace {

// The value level: \s \n \t \r \\; none for a lone or unknown escape.
std::optional<std::string> unescape_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\') {
      out += v[i];
      continue;
    }
    if (++i == v.size()) return std::nullopt;
    switch (v[i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> parse_exec(std::string_view value) {
  const auto line = unescape_value(value);
  if (!line) return std::nullopt;
  std::vector<std::string> args;
  std::string cur;
  bool in_arg = false;
  const std::string& s = *line;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ' ') {
      if (in_arg) args.push_back(std::exchange(cur, {}));
      in_arg = false;
    } else if (c == '"') {
      if (in_arg) return std::nullopt;  // a quote inside an unquoted argument
      in_arg = true;
      for (++i;; ++i) {
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '"') break;
        if (s[i] == '\\') {
          if (i + 1 >= s.size()) return std::nullopt;
          const char n = s[i + 1];
          if (n != '"' && n != '`' && n != '$' && n != '\\') return std::nullopt;
          cur += n;
          ++i;
        } else if (s[i] == '%') {
          if (i + 1 >= s.size() || s[i + 1] != '%') return std::nullopt;
          cur += '%';
          ++i;
        } else {
          cur += s[i];
        }
      }
      if (i + 1 < s.size() && s[i + 1] != ' ') return std::nullopt;
    } else if (c == '%') {
      if (i + 1 >= s.size() || s[i + 1] != '%') return std::nullopt;
      cur += '%';
      ++i;
      in_arg = true;
    } else {
      cur += c;
      in_arg = true;
    }
  }
  if (in_arg) args.push_back(std::move(cur));
  return args;
}

}  // namespace qor_desktop::autostart
