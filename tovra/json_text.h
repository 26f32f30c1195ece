#ifndef TOVRA_JSON_TEXT_H_
#define TOVRA_JSON_TEXT_H_

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tovra {

// body rewritten so that the JSON reader takes every valid JSON text: it refuses strings that
// are not UTF-8 or hold a lone surrogate, and numbers beyond double range, which a reply may
// well hold in a user's remark or a member nobody reads. Inside strings such a byte or escape
// becomes U+FFFD; such a number becomes 0. Text that is not JSON stays text that is not JSON.
std::string ReadableJson(std::string_view body);

// The member of object named name: the member of exactly that name, else the first (in byte
// order) whose name differs only in ASCII letter case; nullptr when there is none or object is
// not an object.
const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view name);

}  // namespace tovra

#endif  // TOVRA_JSON_TEXT_H_
