/*
 * Replaces private parts of a log line with fixed tags: pairing links, runs of recovery words,
 * paths and file names. scrub_line sends the line through a chain of functions, each building a
 * new string from the output of the one before, so their order matters. The file-name passes share
 * three tests: looks_like_file_name knows a list of extensions, ends_like_file_name accepts a
 * short unknown one where the surroundings already suggest a name, and starts_like_a_name finds
 * where an unquoted name with spaces may begin. Nothing is kept between lines.
 */
#include "qor/applog/scrub.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "qor/bip39/english.hpp"

namespace qor_applog {

namespace {

// The angle brackets end segments and tokens in passes 3 and 4, and the word inside has no full
// stop, so a tag already written is not taken for a name again.
constexpr std::string_view kFile = "<file>";

// A set of bytes looked up in a table: every pass asks it for each byte of
// the line. As `std::strchr` over its characters answers, the NUL byte is
// always in it.
class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view chars) : has_{} {
    has_[0] = true;
    // The cast keeps bytes from 0x80 up from becoming negative indexes.
    for (char c : chars) has_[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool operator()(char c) const { return has_[static_cast<unsigned char>(c)]; }

 private:
  std::array<bool, 256> has_;
};

// Characters that form a two-byte escape after a backslash.
constexpr ByteSet kEscaped("nrtbf\"\\/");
// Punctuation that cut_trailing takes off the end of a word before testing it.
constexpr ByteSet kTrailing("\"'),:;>]");
// Comma and apostrophe are missing on purpose: pass_names_with_spaces decides about them from
// their neighbours.
constexpr ByteSet kSegmentEnd("\"():;<=>[]");
constexpr ByteSet kTokenEnd(" \"'(),:;<=>[]");

// Setting bit 0x20 folds capitals onto small letters; bytes from 0x80 up stay above 'z' and are
// refused.
bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The text after the last full stop, when that full stop is not the first
// byte.
std::optional<std::string_view> extension(std::string_view text) {
  const auto dot = text.rfind('.');
  // ".jpg" therefore has no extension, while "a." has an empty one.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return text.substr(dot + 1);
}

// An apostrophe inside a word (as in a possessive) rather than a quote: an
// ASCII letter or a non-ASCII byte on both sides.
bool is_apostrophe(std::string_view s, std::size_t i) {
  auto wordish = [](unsigned char c) { return is_ascii_letter(c) || c >= 0x80; };
  return s[i] == '\'' && i > 0 && i + 1 < s.size() &&
         wordish(static_cast<unsigned char>(s[i - 1])) &&
         wordish(static_cast<unsigned char>(s[i + 1]));
}

bool is_single_quote(std::string_view s, std::size_t i) {
  return s[i] == '\'' && !is_apostrophe(s, i);
}

// ---- Secrets: pairing links and recovery words ---------------------------

// A word the recovery phrase reader would take: a list word, or a beginning
// of at least four letters that only one list word has.
bool is_recovery_word(std::string_view word) {
  // The upper limit also keeps the copy below within `buf`.
  if (word.size() < 3 || word.size() > qor_bip39::kLongestWord) return false;
  char buf[qor_bip39::kLongestWord];
  for (std::size_t i = 0; i < word.size(); ++i) buf[i] = lower(word[i]);
  const std::string_view w(buf, word.size());
  const auto& list = qor_bip39::kEnglishWords;
  // Needs the list sorted. Every list word that begins with `w` then stands in one block starting
  // at `it`, so looking at `it` and its neighbour is enough to tell whether the beginning is
  // unique: "aban" is taken, as only "abandon" begins so.
  const auto it = std::lower_bound(list.begin(), list.end(), w);
  if (it == list.end()) return false;
  if (*it == w) return true;
  constexpr std::size_t kShortestBeginning = 4;
  return w.size() >= kShortestBeginning && it->starts_with(w) &&
         (it + 1 == list.end() || !(it + 1)->starts_with(w));
}

// Recovery words are twelve or twenty-four; a run this long of list words
// is taken for (part of) a phrase. Ordinary messages rarely string six of
// them together.
constexpr std::size_t kWordRun = 6;

// What may stand between the words of a phrase as people write, number and
// list them: spaces, punctuation, list numbers ("1. legal 2) winner").
bool word_separator(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == '-' ||
         c == '"' || c == '\'' || c == '[' || c == ']' || c == '(' || c == ')' || c == '{' ||
         c == '}' || c == '.' || c == ':' || c == '#' || c == '/' || c == '|' || c == '*' ||
         c == '+' || c == '=' || c == '<' || c == '>' || is_ascii_digit(c);
}

bool is_hex(unsigned char c) {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

// The length of an escape as the line and JSON writers make them ("\n",
// "\"", "\u000a"), when one starts at `i`; 0 otherwise.
std::size_t escape_length(std::string_view s, std::size_t i) {
  if (s[i] != '\\' || i + 1 >= s.size()) return 0;
  const char e = s[i + 1];
  if (e == 'u' && i + 6 <= s.size()) {
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      if (!is_hex(static_cast<unsigned char>(s[k]))) return 0;
    }
    return 6;
  }
  if (kEscaped(e)) return 2;
  return 0;
}

// Collects neighbouring list words in `run` and replaces the stretch from the first to the last
// with one tag, along with the numbers and punctuation between them. Six numbered words starting
// "1. legal 2. winner" become "1. <words>".
std::string hide_recovery_words(std::string_view s) {
  struct Word {
    std::size_t begin, end;
  };
  std::string out;
  out.reserve(s.size());
  std::vector<Word> run;
  // Everything in `s` before this offset is already in `out`; the text between runs is copied only
  // when a run is replaced or at the end.
  std::size_t copied = 0;
  auto flush_run = [&] {
    // A shorter run is just forgotten, and its text is copied later with the rest.
    if (run.size() >= kWordRun) {
      out.append(s.substr(copied, run.front().begin - copied));
      out += "<words>";
      copied = run.back().end;
    }
    run.clear();
  };
  // A word glued to "_" or other letters is part of a bigger token.
  const auto glue = [](unsigned char c) { return c == '_' || c >= 0x80; };
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (const std::size_t e = escape_length(s, i); e > 0) {
      // An escape does not end the run, so words separated by escaped newlines still count
      // together.
      i += e;
      continue;
    }
    if (!is_ascii_letter(c)) {
      if (!word_separator(c)) flush_run();
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && is_ascii_letter(static_cast<unsigned char>(s[j]))) ++j;
    const bool bounded_before = i == 0 || !glue(static_cast<unsigned char>(s[i - 1]));
    const bool bounded_after = j == n || !glue(static_cast<unsigned char>(s[j]));
    if (bounded_before && bounded_after && is_recovery_word(s.substr(i, j - i))) {
      run.push_back(Word{i, j});
    } else {
      // A word that is not in the list ends the run; the six have to follow one another.
      flush_run();
    }
    i = j;
  }
  // A phrase may reach the end of the line, with nothing after it to end the run.
  flush_run();
  out.append(s.substr(copied));
  return out;
}

// Where a link stops. The backslash is included so that an escaped quote after the link is kept.
bool link_end(unsigned char c) {
  return c < 0x21 || c == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\';
}

std::string hide_pairing_links(std::string_view s) {
  constexpr std::string_view kScheme = "qor://pair?";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.size() - i >= kScheme.size() && ascii_iequal(s.substr(i, kScheme.size()), kScheme)) {
      out += "<link>";
      i += kScheme.size();
      while (i < s.size() && !link_end(static_cast<unsigned char>(s[i]))) ++i;
      continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

// ---- Pass 1: paths and control characters ---------------------------------

bool path_may_follow(unsigned char c) {
  // Control characters read as the spaces they become.
  return c < 0x21 || c == 0x7f || c == '"' || c == '\'' || c == '(' || c == '<' || c == '=' ||
         c == '[';
}

// Accepts a drive letter with colon and slash, a double backslash, or a slash followed by a
// character a name may begin with, so a lone "/" is left as it is. `i` has to be within `s`.
bool path_starts_at(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (is_ascii_letter(at(i)) && i + 2 < n && s[i + 1] == ':' &&
      (s[i + 2] == '\\' || s[i + 2] == '/'))
    return true;
  if (s[i] == '\\' && i + 1 < n && s[i + 1] == '\\') return true;
  if (s[i] == '/' && i + 1 < n) {
    const auto c = at(i + 1);
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '.' || c == '_' || c == '~';
  }
  return false;
}

// Also turns control characters outside paths into spaces, which the later passes rely on, since
// they split words at ' ' only.
std::string pass_paths(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const unsigned char prev = i == 0 ? ' ' : static_cast<unsigned char>(s[i - 1]);
    // Looking at the byte before keeps "and/or" whole: its slash follows a letter.
    if (path_may_follow(prev) && path_starts_at(s, i)) {
      out += "<path>";
      // Folder names may contain spaces, so a space does not end the path; only a double quote, ":
      // " or the end of the line does. "/home/x/My Photos/a.jpg: not found" becomes "<path>: not
      // found", but "/tmp/a failed" is replaced to its end.
      std::size_t j = i;
      while (j < n && s[j] != '"' && !(s[j] == ':' && j + 1 < n && s[j + 1] == ' ')) ++j;
      i = j;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    out.push_back(c < 0x21 || c == 0x7f ? ' ' : s[i]);
    ++i;
  }
  return out;
}

// ---- Pass 2: quoted names and values of file-ish keys ---------------------

bool key_char(unsigned char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '-';
}

// Looks for the words anywhere in the key, so "old_path" counts, and so does "profile".
bool fileish_key(std::string_view key) {
  std::string k(key);
  for (char& c : k) c = lower(c);
  for (std::string_view w :
       {"name", "file", "path", "photo", "video", "title", "album", "folder"}) {
    if (k.find(w) != std::string::npos) return true;
  }
  return false;
}

std::string_view cut_trailing(std::string_view w) {
  while (!w.empty() && kTrailing(w.back())) w.remove_suffix(1);
  return w;
}

// For "key=value words": the end of the last word of a file name in the
// value, or npos.
std::size_t fileish_value_end(std::string_view s, std::size_t eq, bool fileish) {
  const std::size_t n = s.size();
  std::size_t p = eq + 1;
  // Looks at no more than thirteen words, which bounds the work done for each equals sign.
  for (int index = 0; index <= 12; ++index) {
    if (p > n) break;
    const std::size_t window = std::min<std::size_t>(256, n - p);
    const auto sp = s.substr(p, window).find(' ');
    std::size_t end;
    if (sp != std::string_view::npos) {
      end = p + sp;
    } else if (n - p > 255) {
      return std::string_view::npos;  // no word end in sight: left alone
    } else {
      end = n;
    }
    const std::string_view word = s.substr(p, end - p);
    // A word with "=" in it already belongs to the next field.
    if (word.find('=') != std::string_view::npos) break;
    // The first word is not tested: a value of one word is left to pass_single_names.
    if (index > 0) {
      const std::string_view tested = cut_trailing(word);
      // Under a key that speaks of files, an extension outside the known list is enough.
      if (looks_like_file_name(tested) || (fileish && ends_like_file_name(tested)))
        return p + tested.size();
    }
    // Checked after the test, so that "b.jpg," still counts as the end of a name before the comma
    // ends the value.
    if (word.ends_with(',') || end == n) break;
    p = end + 1;
  }
  return std::string_view::npos;
}

// Handles names whose extent is marked by quotes or by a key; all other text is copied as it is.
std::string pass_quoted_and_values(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (c == '"' || (c == '\'' && is_single_quote(s, i))) {
      std::size_t close = i + 1;
      while (close < n && !(s[close] == c && (c == '"' || is_single_quote(s, close)))) ++close;
      if (close < n) {
        const std::string_view inner = s.substr(i + 1, close - i - 1);
        // Only quoted text with a space is replaced here; a single word in quotes is left for pass
        // 4.
        if (!inner.empty() && inner.find(' ') != std::string_view::npos &&
            (looks_like_file_name(inner) || ends_like_file_name(inner))) {
          out.push_back(c);
          out += kFile;
          // Stops on the closing quote, which the next round writes out and also tries as an
          // opening one.
          i = close;
          continue;
        }
      }
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '=') {
      // Steps back over the key in front of the equals sign; with no key there the name is empty
      // and not fileish.
      std::size_t k = i;
      while (k > 0 && key_char(static_cast<unsigned char>(s[k - 1]))) --k;
      const bool fileish = fileish_key(s.substr(k, i - k));
      // Quoted values are left to the quote branch above, and an equals sign followed by a space
      // has no value to look at.
      if (i + 1 < n && s[i + 1] != ' ' && s[i + 1] != '"' && s[i + 1] != '\'') {
        const std::size_t end = fileish_value_end(s, i, fileish);
        if (end != std::string_view::npos) {
          out.push_back('=');
          out += kFile;
          i = end;
          continue;
        }
      }
      out.push_back('=');
      ++i;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// ---- Pass 3: unquoted names with spaces -----------------------------------

bool connecting_word(std::string_view w) {
  static constexpr std::array<std::string_view, 18> kWords = {
      "&",  "a",  "-",  "of",  "by",  "an",  "in",  "on",   "at",
      "to", "me", "my", "and", "our", "the", "for", "with", "from"};
  for (auto k : kWords) {
    if (ascii_iequal(w, k)) return true;
  }
  return false;
}

// Whether the comma at `k` joins two parts of one name ("Smith, Anna.jpg").
bool comma_joins(std::string_view s, std::size_t seg_start, std::size_t k) {
  // Both sides have to start like a name: the comma in "Smith, Anna.jpg" joins, the one in
  // "failed, Anna.jpg" ends the segment.
  if (k + 1 >= s.size() || s[k + 1] != ' ' || !starts_like_a_name(s.substr(k + 2))) return false;
  // The search for the start of the word before the comma goes back at most 255 bytes; a longer
  // word counts as not joining.
  const std::size_t lo = k >= 255 ? k - 255 : 0;
  std::size_t word_start = std::string_view::npos;
  for (std::size_t j = k; j > std::max(lo, seg_start); --j) {
    if (s[j - 1] == ' ') {
      word_start = j;
      break;
    }
  }
  if (word_start == std::string_view::npos) {
    if (seg_start < lo) return false;
    word_start = seg_start;
  }
  return starts_like_a_name(s.substr(word_start, k - word_start));
}

// Replaces names of several words within one stretch between delimiters. `opening` and `closing`
// are the delimiters around it, 0 at the ends of the line, and `follows_opening` says that the
// stretch begins just after an opening quote or bracket.
std::string rewrite_segment(std::string_view seg, char opening, bool follows_opening,
                            char closing) {
  if (seg.find(' ') == std::string_view::npos) return std::string(seg);
  if (((opening == '(' && closing == ')') || (opening == '[' && closing == ']')) &&
      ends_like_file_name(seg))
    return std::string(kFile);

  std::vector<std::string_view> words;
  for (std::size_t p = 0;;) {
    const auto sp = seg.find(' ', p);
    // Double spaces give empty words, which are kept so that joining with single spaces restores
    // the text exactly.
    words.push_back(seg.substr(p, sp == std::string_view::npos ? std::string_view::npos : sp - p));
    if (sp == std::string_view::npos) break;
    p = sp + 1;
  }

  // First and last word index of each name, in order and never overlapping, since the search to
  // the left stops at last_end.
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  long last_end = -1;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (last_end >= 0 && i == static_cast<std::size_t>(last_end) + 1) continue;
    if (!looks_like_file_name(words[i])) continue;
    std::size_t start = i;
    int looked = 0;
    for (long j = static_cast<long>(i) - 1; j > last_end && looked < 12; --j, ++looked) {
      const std::string_view w = words[static_cast<std::size_t>(j)];
      if (w.empty()) break;
      // After an opening quote or bracket the name is taken to begin there, so small words are
      // included as well.
      if (follows_opening || starts_like_a_name(w)) {
        start = static_cast<std::size_t>(j);
        continue;
      }
      // Passed over without moving `start`, so a connecting word is included only when a word
      // further left is.
      if (connecting_word(w)) continue;
      // A small word directly after one that starts like a name is part of it, as in "Summer
      // trip.jpg" with further words between.
      if (j > 0 && starts_like_a_name(words[static_cast<std::size_t>(j - 1)])) {
        start = static_cast<std::size_t>(j);
        continue;
      }
      break;
    }
    // A name of one word makes no run here; pass_single_names replaces it.
    if (start < i) {
      runs.emplace_back(start, i);
      last_end = static_cast<long>(i);
    }
  }
  if (runs.empty()) return std::string(seg);

  std::string out;
  std::size_t r = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    if (r < runs.size() && i == runs[r].first) {
      out += kFile;
      // Jumps to the last word of the run, whose words are all covered by the one tag.
      i = runs[r].second;
      ++r;
      continue;
    }
    out += words[i];
  }
  return out;
}

// Cuts the line into segments at quotes, brackets and other delimiters, so that a name cannot
// reach across one, and copies each delimiter back after its rewritten segment.
std::string pass_names_with_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  std::size_t seg_start = 0;
  char opening = 0;
  bool follows_opening = false;
  bool double_open = false, single_open = false;
  // Runs one step past the end so that the last segment is handled too, with 0 as its closing
  // delimiter.
  for (std::size_t k = 0; k <= n; ++k) {
    bool delim = false;
    if (k < n) {
      const char c = s[k];
      if (c == '\'') {
        delim = is_single_quote(s, k);
      } else if (c == ',') {
        delim = !comma_joins(s, seg_start, k);
      } else {
        delim = kSegmentEnd(c);
      }
      if (!delim) continue;
    }
    const char closing = k < n ? s[k] : 0;
    out += rewrite_segment(s.substr(seg_start, k - seg_start), opening, follows_opening, closing);
    if (k == n) break;
    out.push_back(closing);
    switch (closing) {
      // Quotes of one kind alternate between opening and closing, so only the text after an
      // opening one counts as following it.
      case '"': follows_opening = double_open = !double_open; break;
      case '\'': follows_opening = single_open = !single_open; break;
      case '(':
      case '[': follows_opening = true; break;
      default: follows_opening = false;
    }
    opening = closing;
    seg_start = k + 1;
  }
  return out;
}

// ---- Pass 4: single file names ---------------------------------------------

std::string pass_single_names(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  const std::size_t n = s.size();
  for (std::size_t k = 0; k <= n; ++k) {
    if (k < n && !kTokenEnd(s[k])) continue;
    const std::string_view token = s.substr(start, k - start);
    if (looks_like_file_name(token)) {
      out += kFile;
    } else {
      out += token;
    }
    if (k < n) out.push_back(s[k]);
    start = k + 1;
  }
  return out;
}

}  // namespace

// Only the extension is tested, in either case, so the text may contain spaces: "My Trip.JPG"
// passes, while "report.pdf" and a bare ".jpg" do not.
bool looks_like_file_name(std::string_view text) {
  static constexpr std::array<std::string_view, 33> kExtensions = {
      "jpg", "jpeg", "png", "gif",  "webp", "heic", "heif", "avif", "bmp",      "tif",  "tiff",
      "dng", "raw",  "cr2", "cr3",  "nef",  "arw",  "orf",  "rw2",  "mp4",      "m4v",  "mov",
      "avi", "mkv",  "3gp", "webm", "mts",  "wmv",  "xmp",  "aae",  "qor-part", "part", "tmp"};
  const auto ext = extension(text);
  if (!ext) return false;
  for (auto e : kExtensions) {
    if (ascii_iequal(*ext, e)) return true;
  }
  return false;
}

// Takes one to five ASCII letters or digits after the last full stop, at least one of them a
// letter, so "report.pdf" passes and the number "1.25" does not.
bool ends_like_file_name(std::string_view text) {
  const auto ext = extension(text);
  if (!ext || ext->empty() || ext->size() > 5) return false;
  bool letter = false;
  for (char c : *ext) {
    const auto u = static_cast<unsigned char>(c);
    if (!is_ascii_letter(u) && !is_ascii_digit(u)) return false;
    letter = letter || is_ascii_letter(u);
  }
  return letter;
}

// True for a capital letter or a number character of any script; letters without case do not
// count.
bool starts_like_a_name(std::string_view text) {
  if (text.empty()) return false;
  utf8proc_int32_t cp = 0;
  const auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                    static_cast<utf8proc_ssize_t>(text.size()), &cp);
  // Invalid UTF-8 gives a negative length here and counts as no name.
  if (len <= 0) return false;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

std::string scrub_line(std::string_view line) {
  const bool newline = line.ends_with('\n');
  // Taken off first because pass_paths would turn it into a space, or drop it with a path at the
  // end of the line.
  if (newline) line.remove_suffix(1);
  std::string s = hide_pairing_links(line);
  s = hide_recovery_words(s);
  s = pass_paths(s);
  s = pass_quoted_and_values(s);
  s = pass_names_with_spaces(s);
  s = pass_single_names(s);
  if (newline) s.push_back('\n');
  return s;
}

}  // namespace qor_applog
