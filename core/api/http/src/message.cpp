/*
 * Looks up and edits header fields by linear scans that ignore case, cuts a request's target into
 * path and query, and builds simple answers. The lookups return views into the object's own
 * strings, so a result lasts only while those stay unchanged.
 */
#include "qor/api/http/message.hpp"

#include <algorithm>

namespace qor_api::http {

// An empty string passes.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
}

// The new field goes to the end, whatever place the old one had. Neither argument may view a field
// being replaced, since erasing comes before copying.
void Headers::set(std::string_view name, std::string_view value) {
  erase(name);
  add(name, value);
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (iequals(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.name, name); }));
}

// "/a?b=1" gives "/a", and "?b=1" gives "/".
std::string_view Request::path() const {
  std::string_view t = target;
  auto q = t.find('?');
  if (q != std::string_view::npos) t = t.substr(0, q);
  return t.empty() ? std::string_view("/") : t;
}

std::string_view Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  // Later question marks stay: "/a?b=1?c" gives "b=1?c".
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    // Unlike header names, parameter names must match in case.
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

Response plain_text(std::uint16_t status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text);
  return r;
}

Response json(std::string body, std::uint16_t status) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

Response no_content() {
  Response r;
  r.status = 204;
  return r;
}

}  // namespace qor_api::http
