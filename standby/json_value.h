#pragma once
// A small JSON document model: typed values, members kept in insertion
// order, one-line text output and a strict parser.

#include <string>
#include <vector>

namespace standby {

class JsonValue {
public:
    enum class Type { null, boolean, number, string, array, object };

    JsonValue() = default;
    JsonValue(bool value);
    JsonValue(int value);
    JsonValue(long value);
    JsonValue(long long value);
    JsonValue(const char* value);
    JsonValue(const std::string& value);

    static JsonValue array();
    static JsonValue object();
    // Parses exactly one JSON value (surrounding blanks allowed);
    // throws std::runtime_error with the position on bad text.
    static JsonValue parse(const std::string& text);

    Type type() const { return type_; }
    bool is_object() const { return type_ == Type::object; }
    bool is_array() const { return type_ == Type::array; }

    // Object members. set replaces an existing member in place.
    JsonValue& set(const std::string& key, const JsonValue& value);
    const JsonValue* find(const std::string& key) const;
    bool has(const std::string& key) const { return find(key) != nullptr; }
    bool erase(const std::string& key);
    const std::vector<std::string>& keys() const { return keys_; }
    // Text of a member (see as_text), or fallback when it is absent or null.
    std::string text(const std::string& key, const std::string& fallback = "") const;
    // Member read as a whole number, or fallback when absent or not a number.
    long long integer(const std::string& key, long long fallback = 0) const;

    // Array elements.
    JsonValue& push(const JsonValue& value);
    const std::vector<JsonValue>& items() const { return values_; }
    size_t size() const { return values_.size(); }

    // A string's text, a number's digits, "true"/"false"; "" for the rest.
    std::string as_text() const;
    std::string dump() const;

private:
    friend class JsonParser;
    void dump_to(std::string& out) const;

    Type type_ = Type::null;
    bool flag_ = false;
    std::string scalar_;              // string text or number digits
    std::vector<std::string> keys_;   // object member names
    std::vector<JsonValue> values_;   // object member values or array items
};

}  // namespace standby
