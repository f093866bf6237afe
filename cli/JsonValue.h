#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A JSON document as relayctl --broker reads them off the network: the
// bridges' board lists and command results. Strict (RFC 8259), bounded in
// depth, so that a message of any bytes is either read or refused, never a
// crash.
struct TJsonValue {
    enum class TKind { Null, Boolean, Number, String, Array, Object };
    TKind Kind = TKind::Null;
    bool Boolean = false;
    double Number = 0;
    std::string String; // UTF-8
    std::vector<TJsonValue> Items;
    std::map<std::string, TJsonValue> Members; // a repeated name: the last one

    bool Is(TKind kind) const { return Kind == kind; }
    // The member name of an object when it is there and of that kind; null
    // otherwise.
    const TJsonValue* Member(const std::string& name, TKind kind) const;
    // The member's text, or fallback when it is no string.
    std::string Text(const std::string& name, const std::string& fallback = {}) const;
};

// Empty when text is no JSON document (or nests deeper than 32 levels).
std::optional<TJsonValue> ParseJson(std::string_view text);
