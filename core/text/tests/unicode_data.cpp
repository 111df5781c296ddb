/*
 * Reads the Unicode data files for the tests. ucd_lines loads a file and splits it into lines,
 * fields cuts a line into its columns, and the parse functions turn hexadecimal columns into text.
 * property_set joins these steps into a table indexed by code point. Load problems are reported as
 * test failures and an empty result, so callers need no error path of their own.
 */
#include "unicode_data.hpp"

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "qor/text/utf8.hpp"

namespace qor_text::test {

namespace {

std::string trim(std::string_view s) {
  // Text of blanks alone has no first character to keep and gives an empty string.
  const auto begin = s.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const auto end = s.find_last_not_of(" \t");
  return std::string{s.substr(begin, end - begin + 1)};
}

std::vector<std::string> split_lines(const std::string& all) {
  std::vector<std::string> lines;
  std::istringstream in{all};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

std::vector<std::string> ucd_lines(std::string_view relative_path) {
  const std::string path = std::string{ucd_dir} + "/" + std::string{relative_path};
  std::string all;
  if (path.ends_with(".bz2")) {
    // The path is a constant of the tests, never outside input.
    const std::string command = "bzip2 -dc '" + path + "'";
    // The deleter closes the pipe on each way out of the block.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe{popen(command.c_str(), "r"), &pclose};
    if (!pipe) {
      ADD_FAILURE() << "cannot run " << command;
      return {};
    }
    char buffer[1 << 16];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
      all.append(buffer, n);
    }
  } else {
    std::ifstream in{path, std::ios::binary};
    if (!in) {
      ADD_FAILURE() << "cannot read " << path << " (install the unicode-data package)";
      return {};
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    all = buffer.str();
  }
  // popen succeeds once the shell starts, even if bzip2 then fails, so empty output is what
  // reveals a missing or broken archive.
  if (all.empty()) ADD_FAILURE() << path << " is empty or unreadable";
  return split_lines(all);
}

std::vector<std::string> fields(std::string_view line) {
  line = line.substr(0, line.find('#'));
  std::vector<std::string> out;
  // Tested apart, because the loop below would give one empty field for a blank line.
  if (trim(line).empty()) return out;
  for (std::size_t start = 0;;) {
    const auto semi = line.find(';', start);
    // With no further ";" the count is npos, which takes the rest of the line. Empty fields are
    // kept so that column numbers hold: "0041;;Lu" gives three, the second empty.
    out.push_back(trim(line.substr(start, semi == std::string_view::npos ? semi : semi - start)));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

std::u32string parse_scalars(std::string_view hex_list) {
  std::u32string out;
  std::istringstream in{std::string{hex_list}};
  for (std::string word; in >> word;)
    out.push_back(static_cast<char32_t>(std::stoul(word, nullptr, 16)));
  return out;
}

std::string parse_utf8(std::string_view hex_list) { return from_scalars(parse_scalars(hex_list)); }

std::vector<bool> property_set(std::string_view relative_path, std::string_view name) {
  std::vector<bool> set(0x110000, false);
  std::size_t found = 0;
  for (const auto& line : ucd_lines(relative_path)) {
    const auto f = fields(line);
    if (f.size() < 2 || f[1] != name) continue;
    const auto dots = f[0].find("..");
    // A line holds a range such as "0041..005A" or a single code point. With no dots, substr takes
    // the whole field and last equals first.
    const unsigned long first = std::stoul(f[0].substr(0, dots), nullptr, 16);
    const unsigned long last =
        dots == std::string::npos ? first : std::stoul(f[0].substr(dots + 2), nullptr, 16);
    // Both ends belong to the range.
    for (unsigned long c = first; c <= last; ++c) set[c] = true;
    ++found;
  }
  // Keeps a misspelt property name from passing as an empty set.
  if (found == 0) ADD_FAILURE() << "no " << name << " lines in " << relative_path;
  return set;
}

std::vector<char32_t> all_scalars() {
  std::vector<char32_t> out;
  // 1,114,112 code points less 2,048 surrogates, so the vector never grows.
  out.reserve(0x110000 - 0x800);
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c < 0xD800 || c > 0xDFFF) out.push_back(c);
  }
  return out;
}

}  // namespace qor_text::test
