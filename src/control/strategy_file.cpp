#include "control/strategy_file.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <vector>

#include "planner/strategy_fields.h"

namespace nimbro {

namespace {

using Json = nlohmann::ordered_json;

// A single-precision value as the shortest decimal that reads back to it
// (as a double, which then converts back exactly).
Json floatJson(float value) {
    // Converting 0.1f straight to double would print 0.10000000149011612; going through its
    // shortest text gives 0.1.
    char text[32];
    // One byte is held back because to_chars writes no terminator and strtod needs one.
    const auto end = std::to_chars(text, text + sizeof text - 1, value).ptr;
    *end = '\0';
    return Json(std::strtod(text, nullptr));
}

// Sets field from the JSON value, or returns what is wrong with the value
// for the field's type (the range rules are strategyFault's).
template <typename T>
std::string readValue(const Json& value, T& field) {
    // bool counts as an integral type, so it must be taken first, or a flag would accept numbers.
    if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) return "must be true or false";
        field = value.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        constexpr auto low = std::numeric_limits<T>::min();
        constexpr auto high = std::numeric_limits<T>::max();
        // The parser stores whole numbers without a minus sign as unsigned and those with one as
        // signed; 5.0 is a floating-point value and is refused. For an int32_t field, 3000000000
        // exceeds 2147483647 and is too large.
        if (value.is_number_unsigned()) {
            const auto v = value.get<uint64_t>();
            if (v > static_cast<uint64_t>(high)) return "is too large";
            field = static_cast<T>(v);
        } else if (value.is_number_integer()) {
            const auto v = value.get<int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (v < 0) return "must not be negative";
            } else {
                if (v < static_cast<int64_t>(low)) return "is too small";
            }
            if (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(high)) return "is too large";
            field = static_cast<T>(v);
        } else {
            return "must be a whole number";
        }
    } else {
        static_assert(std::is_floating_point_v<T>);
        if (!value.is_number()) return "must be a number";
        const double v = value.get<double>();
        // A value beyond the type's range (or a non-number) cannot be converted.
        if (!(v >= -static_cast<double>(std::numeric_limits<T>::max()) &&
              v <= static_cast<double>(std::numeric_limits<T>::max()))) {
            return "is out of range";
        }
        field = static_cast<T>(v);
    }
    return "";
}

}  // namespace

std::string builtInNames(char quote) {
    std::string names;
    const size_t count = std::size(kBuiltInStrategies);
    for (size_t i = 0; i < count; ++i) {
        // With three names, i = 1 adds a comma and i = 2, the last, adds " or ".
        if (i > 0) names += i + 1 == count ? " or " : ", ";
        if (quote != '\0') names += quote;
        names += kBuiltInStrategies[i].bot;
        if (quote != '\0') names += quote;
    }
    return names;
}

std::string parseStrategy(std::string_view text, Strategy& strategy, std::string& name) {
    Json file;
    // The parser would keep the last of two equal keys: a field given twice is refused instead.
    std::vector<std::string> keys;
    std::string twice;
    // Thrown out of the parser when an array or object opens deeper than
    // kMaxJsonDepth: the parser itself keeps its nesting on the heap, but
    // printing or freeing such a value recurses once per level and runs
    // out of stack.
    struct TooDeep {};
    const auto noteKey = [&keys, &twice](int depth, Json::parse_event_t event, Json& parsed) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= kMaxJsonDepth) {
            throw TooDeep{};
        }
        if (event == Json::parse_event_t::key && depth == 1 && twice.empty()) {
            const std::string key = parsed.get<std::string>();
            if (std::find(keys.begin(), keys.end(), key) != keys.end()) twice = key;
            keys.push_back(key);
        }
        return true;
    };
    try {
        file = Json::parse(text, noteKey);
    } catch (const Json::exception& e) {  // also a number beyond the range of double
        return std::string("not valid JSON: ") + e.what();
    } catch (const TooDeep&) {
        return "nested more than " + std::to_string(kMaxJsonDepth) + " arrays or objects deep: not a strategy record";
    }
    if (!file.is_object()) return "expected a JSON object of strategy fields";
    if (!twice.empty()) return twice + ": given twice";

    Strategy read = kStandardStrategy;
    if (const auto base = file.find("base"); base != file.end()) {
        const Strategy* builtIn = base->is_string() ? builtInStrategy(base->get<std::string>()) : nullptr;
        if (builtIn == nullptr) return "base: must be " + builtInNames('"');
        read = *builtIn;
    }
    std::string readName = kLabPlayerName;
    read.playerName = readName.c_str();

    std::string error;
    for (const auto& item : file.items()) {
        // Named, not bound: the lambda below captures them, which Clang 14 refuses for structured bindings.
        const std::string& key = item.key();
        const Json& value = item.value();
        if (key == "base") continue;
        bool known = false;
        forEachStrategyField([&](const char* field, auto fieldOf) {
            if (known || key != field) return;
            known = true;
            auto& member = read.*fieldOf;
            std::string problem;
            if constexpr (std::is_same_v<std::remove_reference_t<decltype(member)>, PlayerName>) {
                if (value.is_string()) {
                    readName = value.get<std::string>();
                    member = readName.c_str();
                } else {
                    problem = "must be a string";
                }
            } else {
                problem = readValue(value, member);
            }
            if (!problem.empty()) error = key + ": " + problem + " (the file has " + value.dump() + ")";
        });
        if (!known) return "unknown field '" + key + "' (fields are Strategy's by their code names, and base)";
        if (!error.empty()) return error;
    }
    // A name with a zero byte would end early in NAME: not printable either.
    if (readName.find('\0') != std::string::npos) return std::string("playerName: ") + strategyRule("playerName");
    const StrategyFault fault = strategyFault(read);
    if (fault.field != nullptr) {
        std::string message = std::string(fault.field) + ": " + fault.rule;
        if (const auto given = file.find(fault.field); given != file.end()) {
            message += " (the file has " + given->dump() + ")";
        }
        return message;
    }
    name = std::move(readName);
    read.playerName = name.c_str();
    strategy = read;
    return "";
}

std::string strategyJson(const Strategy& strategy) {
    // The ordered JSON type keeps insertion order, so the fields come out in the order of the
    // walk.
    Json out = Json::object();
    forEachStrategyField([&](const char* field, auto fieldOf) {
        const auto& member = strategy.*fieldOf;
        using T = std::remove_cvref_t<decltype(member)>;
        if constexpr (std::is_same_v<T, float>) {
            out[field] = floatJson(member);
        } else if constexpr (std::is_same_v<T, PlayerName>) {
            out[field] = member.text;
        } else {
            out[field] = member;
        }
    });
    return out.dump(2) + "\n";
}

std::string tunableFieldsJson(const Strategy& strategy) {
    std::string out = "[\n";
    bool first = true;
    forEachTunableField([&](const char* field, auto fieldOf, double low, double high) {
        const auto& member = strategy.*fieldOf;
        using T = std::remove_cvref_t<decltype(member)>;
        Json entry = Json::object();
        entry["name"] = field;
        entry["type"] = std::is_integral_v<T> ? "int" : "float";
        if constexpr (std::is_integral_v<T>) {
            entry["low"] = static_cast<int64_t>(low);
            entry["high"] = static_cast<int64_t>(high);
        } else {
            entry["low"] = low;
            entry["high"] = high;
        }
        if constexpr (std::is_same_v<T, float>) {
            entry["value"] = floatJson(member);
        } else {
            entry["value"] = member;
        }
        out += first ? "  " : ",\n  ";
        out += entry.dump();
        first = false;
    });
    return out + "\n]\n";
}

}  // namespace nimbro
