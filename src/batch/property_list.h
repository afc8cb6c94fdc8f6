#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace voltaro {

// The text a property list could not be read from.
class PropertyListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PropertyListEntry;

// One value of an XML property list.
struct PropertyListValue {
    enum class Kind { boolean, integer, real, string, data, date, array, dictionary };

    Kind kind = Kind::string;
    bool boolean = false;
    std::int64_t integer = 0;
    double real = 0;
    // string: the decoded text; data: the base64 text without white space; date: the text.
    std::string text;
    std::vector<PropertyListValue> array;
    // In document order; a key given twice is found at its last occurrence.
    std::vector<PropertyListEntry> dictionary;
    // The dictionary value under `key`, or nullptr (also when this is no dictionary).
    const PropertyListValue* find(std::string_view key) const;
};

struct PropertyListEntry {
    std::string key;
    PropertyListValue value;
};

// Reads an XML property list: the "plist" root element around one value of the types dict,
// array, string, integer, real, true, false, data and date. Strict: anything else, a document
// type with declarations of its own, entities other than the five predefined ones and character
// references, or nesting deeper than 256 levels, throws PropertyListError. No network, no files.
PropertyListValue parsePropertyList(std::string_view xml);

} // namespace voltaro
