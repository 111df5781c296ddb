#include "qor/library/incoming/unique_json.hpp"

#include <set>
#include <string>
#include <vector>

namespace qor_library::incoming {

namespace {

// The reader's tree builder with a set of the keys seen in each object
// still open; it stops the reader at the first repeat.
class UniqueKeys : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  explicit UniqueKeys(nlohmann::json& root) : json_sax_dom_parser(root, false) {}

  bool start_object(std::size_t elements) {
    open_.emplace_back();
    return json_sax_dom_parser::start_object(elements);
  }
  bool end_object() {
    if (!open_.empty()) open_.pop_back();
    return json_sax_dom_parser::end_object();
  }
  bool key(string_t& name) {
    if (open_.empty() || !open_.back().insert(name).second) return false;
    return json_sax_dom_parser::key(name);
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  std::vector<std::set<std::string>> open_;
};

}  // namespace

std::optional<nlohmann::json> parse_unique_keys(std::string_view text) {
  // JSON carries a NUL only escaped; a raw one would also end the reader's
  // input early and let trailing bytes pass.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  nlohmann::json root;
  UniqueKeys builder(root);
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  return root;
}

}  // namespace qor_library::incoming
