#include "common/json_text.h"

namespace common::json_text {
namespace {

// Builds the document from the parser's events, through the library's SAX interface, the
// way the library's own builder does (a repeated key keeps its first place and takes the
// later value), and notes the repeats that the value cannot show. A container nested
// deeper than MAX_DEPTH stops the parse before anything of it is built.
class Builder final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return value(nullptr); }
  bool boolean(bool b) override { return value(b); }
  bool number_integer(number_integer_t n) override { return value(n); }
  bool number_unsigned(number_unsigned_t n) override { return value(n); }
  bool number_float(number_float_t n, const string_t&) override { return value(n); }
  bool string(string_t& s) override { return value(std::move(s)); }
  bool binary(binary_t& b) override { return value(std::move(b)); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    Open& object = open_.back();
    auto& members = object.container->get_ref<Json::object_t&>();
    const auto [member, inserted] = members.emplace(name, Json());
    if (!inserted) document_.repeated_keys.push_back({innermost(), name});
    object.key = &member->first;
    member_ = &member->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception& error) override {
    failure_ = error.what();
    return false;
  }

  Document take_document() { return std::move(document_); }
  std::string take_failure() { return std::move(failure_); }

 private:
  // A container being built, and in an object the key of the member being read.
  struct Open {
    Json* container;
    const std::string* key = nullptr;
  };

  template <class T>
  bool value(T&& v) {
    place(Json(std::forward<T>(v)));
    return true;
  }

  bool open(Json&& container) {
    if (open_.size() >= static_cast<std::size_t>(MAX_DEPTH)) {
      failure_ = "nested deeper than " + std::to_string(MAX_DEPTH) + " levels";
      return false;
    }
    open_.push_back({place(std::move(container))});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  // Puts a value where the parse stands: the document itself, the next element of an
  // array, or the member whose key came last. While a container is open nothing is added
  // to the ones around it, so the places of the open ones stay put.
  Json* place(Json&& v) {
    if (open_.empty()) {
      document_.value = std::move(v);
      return &document_.value;
    }
    Json& container = *open_.back().container;
    if (container.is_array()) {
      auto& elements = container.get_ref<Json::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  // Where the innermost open container stands in the document.
  Json::json_pointer innermost() const {
    Json::json_pointer pointer;
    for (std::size_t i = 0; i + 1 < open_.size(); ++i) {
      const Open& around = open_[i];
      if (around.container->is_array())
        pointer /= around.container->size() - 1;
      else
        pointer /= *around.key;
    }
    return pointer;
  }

  Document document_;
  std::vector<Open> open_;
  Json* member_ = nullptr;
  std::string failure_;
};

}  // namespace

std::expected<Document, std::string> read(std::string_view text) {
  if (text.starts_with(UTF8_BOM)) return std::unexpected("byte order mark before the document");
  Builder builder;
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::unexpected(builder.take_failure());
  return builder.take_document();
}

std::optional<Json> parse(std::string_view text) {
  auto document = read(text);
  if (!document) return std::nullopt;
  return std::move(document->value);
}

}  // namespace common::json_text
