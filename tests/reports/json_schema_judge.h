// A small judge of JSON documents against a JSON Schema, for the reader's
// tests: it knows the keywords report.schema.json uses and refuses a
// schema that uses any other, so that no rule of the schema goes
// unchecked. Debian 12 packages no JSON Schema validator for C++, and a
// test should not need Python's.
//
// Keywords: $ref (to "#/$defs/<name>"), type (a name or a list of names),
// const, enum, properties, required, additionalProperties (false or a
// schema), items (one schema), minimum, maximum, pattern (ECMAScript).
// Annotations ($schema, $id, $defs, title, description) are skipped.
#pragma once

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace reports_test {

class SchemaJudge {
 public:
  using Json = nlohmann::json;

  explicit SchemaJudge(Json schema) : root_(std::move(schema)) {}

  // Every violation, each as "<JSON pointer>: <rule>"; empty when the
  // document holds to the schema.
  std::vector<std::string> Judge(const Json& document) const {
    std::vector<std::string> errors;
    Check(root_, document, "", errors);
    return errors;
  }

 private:
  static bool HasType(const Json& value, const std::string& type) {
    if (type == "object") return value.is_object();
    if (type == "array") return value.is_array();
    if (type == "string") return value.is_string();
    if (type == "boolean") return value.is_boolean();
    if (type == "null") return value.is_null();
    if (type == "integer") return value.is_number_integer();
    if (type == "number") return value.is_number();
    return false;
  }

  const Json& Resolve(const std::string& ref, std::vector<std::string>& errors) const {
    static const Json kNothing = Json::object();
    const std::string prefix = "#/$defs/";
    if (ref.rfind(prefix, 0) != 0 || !root_.contains("$defs") ||
        !root_["$defs"].contains(ref.substr(prefix.size()))) {
      errors.push_back("schema: unresolvable $ref " + ref);
      return kNothing;
    }
    return root_["$defs"][ref.substr(prefix.size())];
  }

  void CheckObject(const Json& schema, const Json& value, const std::string& at,
                   std::vector<std::string>& errors) const {
    if (!value.is_object()) return;
    if (schema.contains("required")) {
      for (const Json& name : schema["required"]) {
        if (!value.contains(name.get<std::string>())) {
          errors.push_back(at + ": missing " + name.get<std::string>());
        }
      }
    }
    const Json properties = schema.value("properties", Json::object());
    for (const auto& [name, member] : value.items()) {
      const std::string where = at + "/" + name;
      if (properties.contains(name)) {
        Check(properties[name], member, where, errors);
      } else if (schema.contains("additionalProperties")) {
        const Json& extra = schema["additionalProperties"];
        if (extra.is_boolean() && !extra.get<bool>()) {
          errors.push_back(where + ": not allowed");
        } else if (extra.is_object()) {
          Check(extra, member, where, errors);
        }
      }
    }
  }

  void Check(const Json& schema, const Json& value, const std::string& at,
             std::vector<std::string>& errors) const {
    static const std::set<std::string> kKnown = {
        "$schema", "$id", "$defs", "title", "description", "$ref", "type", "const", "enum",
        "properties", "required", "additionalProperties", "items", "minimum", "maximum", "pattern"};
    for (const auto& [keyword, unused] : schema.items()) {
      if (kKnown.count(keyword) == 0) errors.push_back("schema: keyword " + keyword + " unknown to the judge");
    }
    if (schema.contains("$ref")) Check(Resolve(schema["$ref"], errors), value, at, errors);
    if (schema.contains("type")) {
      const Json& type = schema["type"];
      bool matched = false;
      for (const Json& name : type.is_array() ? type : Json::array({type})) {
        matched = matched || HasType(value, name.get<std::string>());
      }
      if (!matched) errors.push_back(at + ": not of type " + type.dump() + ": " + value.dump());
    }
    if (schema.contains("const") && value != schema["const"]) {
      errors.push_back(at + ": not " + schema["const"].dump());
    }
    if (schema.contains("enum")) {
      bool listed = false;
      for (const Json& allowed : schema["enum"]) listed = listed || allowed == value;
      if (!listed) errors.push_back(at + ": " + value.dump() + " not in " + schema["enum"].dump());
    }
    if (value.is_number()) {
      if (schema.contains("minimum") && value.get<double>() < schema["minimum"].get<double>()) {
        errors.push_back(at + ": below " + schema["minimum"].dump());
      }
      if (schema.contains("maximum") && value.get<double>() > schema["maximum"].get<double>()) {
        errors.push_back(at + ": above " + schema["maximum"].dump());
      }
    }
    if (value.is_string() && schema.contains("pattern") &&
        !std::regex_search(value.get<std::string>(), std::regex(schema["pattern"].get<std::string>()))) {
      errors.push_back(at + ": " + value.dump() + " does not match " + schema["pattern"].dump());
    }
    CheckObject(schema, value, at, errors);
    if (value.is_array() && schema.contains("items")) {
      for (size_t i = 0; i < value.size(); ++i) {
        Check(schema["items"], value[i], at + "/" + std::to_string(i), errors);
      }
    }
  }

  Json root_;
};

}  // namespace reports_test
