/*
 * Reads the command line into a FlagResult in one pass from left to right, and builds the usage
 * and error texts that go with it. readOption splits one argument into name and value; ParseFlags
 * then tries the name as a switch, as a help request and as the path option, in that order.
 * Switches that exclude each other are compared after the loop, when their last values are known.
 * Apart from help, which returns the usage alone, errors put one message line before the usage.
 */
#include "tovra/flags.h"

#include <cstdint>
#include <optional>

#include "inidoc/unicode_space.h"

namespace tovra {

namespace {

constexpr char kConfigFlag[] = "c";
constexpr char kCheckFlag[] = "check";
constexpr char kOnceFlag[] = "once";
constexpr char kTestNotifyFlag[] = "test-notify";
constexpr char kVersionFlag[] = "version";
constexpr char kHex[] = "0123456789abcdef";

// Whether a well-formed character is shown as it is. Controls, separators other than the
// ASCII space, invisible format characters, private-use characters and noncharacters are
// escaped; everything else is taken as printable.
bool isPrintable(uint32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  // Accepts the double quote and the backslash too, so QuoteText has to deal with both before it
  // asks here.
  if (r < 0x7F) return true;
  struct Range {
    uint32_t first, last;
  };
  static constexpr Range kHidden[] = {
      {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},    {0xE000, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // The mask clears the lowest bit and the plane, so the last two code points of every plane
  // match: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  for (const Range& range : kHidden) {
    if (r >= range.first && r <= range.last) return false;
  }
  return true;
}

// Writes exactly digits hex digits, highest first and padded with zeros: 0x85 with 4 digits shifts
// by 12, 8, 4 and 0 and gives "0085".
void appendHex(std::string* out, uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out->push_back(kHex[(value >> shift) & 0xF]);
}

std::string failure(std::string_view program, const std::string& defaultPath,
                    const std::string& message) {
  return message + "\n" + Usage(program, defaultPath);
}

// A switch's value after "=": the spellings of true and false that strconv.ParseBool takes.
std::optional<bool> parseBool(std::string_view text) {
  // The match is exact, so "yes", "tRUE" and an empty text all fall through to nullopt.
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// A switch's entry in the usage summary: the name, then the help text on a line of its own.
std::string switchUsage(std::string_view name, std::string_view help) {
  return "  -" + std::string(name) + "\n    \t" + std::string(help) + "\n";
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    char32_t r = 0;
    const size_t width = inidoc::DecodeRune(text, &r);
    // Width 0 means no character could be decoded here. One byte is escaped and decoding starts
    // again at the next, so the bytes ED A0 80 come out as three \x escapes.
    if (width == 0) {
      out += "\\x";
      appendHex(&out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrintable(r)) {
      out.append(text.substr(0, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(&out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(&out, r, 4);
          } else {
            out += "\\U";
            appendHex(&out, r, 8);
          }
      }
    }
    text.remove_prefix(width);
  }
  out.push_back('"');
  return out;
}

std::string Usage(std::string_view program, const std::string& defaultPath) {
  std::string out = "Usage of ";
  out.append(program);
  out += ":\n  -";
  out += kConfigFlag;
  out += " string\n    \t";
  // The option's help text is empty; an empty default is not shown.
  if (!defaultPath.empty()) out += " (default " + QuoteText(defaultPath) + ")";
  out += "\n";
  // A new switch needs an entry here in name order, a name constant, a field in FlagResult and a
  // branch in switchOf.
  out += switchUsage(kCheckFlag,
                     "look up the addresses and every record, change nothing, and exit: status 0 "
                     "when every record can be updated, 3 when not");
  out += switchUsage(kOnceFlag,
                     "make one update run and exit: status 0 when every record holds its "
                     "address, 3 when an address lookup or a record failed");
  out += switchUsage(kTestNotifyFlag,
                     "send a test message to every notification channel and exit: status 0 "
                     "when every one was delivered, 3 when not");
  out += switchUsage(kVersionFlag, "print the version and exit");
  return out;
}

namespace {

// One argument read as an option: "-name", "--name", "-name=value" or "--name=value".
struct OptionArg {
  bool ends = false;  // not an option: the options end here
  bool bad = false;   // "-" and "=" where the name should start
  std::string name;
  // Unset without "=", but set and empty for "-c=". ParseFlags takes the next argument as the
  // value only in the first case.
  std::optional<std::string> value;
};

OptionArg readOption(const std::string& arg) {
  OptionArg option;
  // A lone "-" and anything not starting with "-" end the options.
  if (arg.size() < 2 || arg[0] != '-') return {.ends = true};
  // At most two dashes are stripped, so "---c" leaves the name "-c", which is rejected below.
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) return {.ends = true};  // "--" ends the options
  }
  option.name = arg.substr(dashes);
  if (option.name.empty() || option.name[0] == '-' || option.name[0] == '=') {
    option.bad = true;
    return option;
  }
  // The "=" cannot be the first character, checked above.
  if (size_t equals = option.name.find('='); equals != std::string::npos) {
    // The value is copied out before resize cuts it off the name. Only the first "=" splits:
    // "-c=a=b" gives "c" and "a=b".
    option.value = option.name.substr(equals + 1);
    option.name.resize(equals);
  }
  return option;
}

// The switch option names in result, or nullptr when it is none.
bool* switchOf(FlagResult& result, const std::string& name) {
  // The pointer leads into the caller's result, so writing through it sets the switch there.
  return name == kCheckFlag        ? &result.check
         : name == kOnceFlag       ? &result.once
         : name == kTestNotifyFlag ? &result.testNotify
         : name == kVersionFlag    ? &result.version
                                   : nullptr;
}

}  // namespace

FlagResult ParseFlags(std::string_view program, const std::vector<std::string>& args,
                      const std::string& defaultPath) {
  FlagResult result;
  result.path = defaultPath;
  // Returns a copy of result as it stands, so path and switches read before the error stay in it.
  auto fail = [&](const std::string& text) {
    result.error = failure(program, defaultPath, text);
    result.exitStatus = 2;
    return result;
  };
  size_t next = 0;
  while (next < args.size()) {
    OptionArg option = readOption(args[next]);
    if (option.ends) break;
    if (option.bad) return fail("bad flag syntax: " + args[next]);
    // Moves on before the value is looked for, so that args[next] is the argument after the
    // option.
    ++next;
    if (bool* const toggled = switchOf(result, option.name)) {
      // A bare switch means true and never takes the next argument: in "-check x.ini" the second
      // word ends the options.
      const std::optional<bool> on = option.value ? parseBool(*option.value) : true;
      if (!on) {
        return fail("invalid boolean value " + QuoteText(*option.value) + " for -" + option.name +
                    ": parse error");
      }
      *toggled = *on;
      continue;
    }
    if (option.name == "h" || option.name == "help") {
      result.error = Usage(program, defaultPath);
      result.exitStatus = 2;
      return result;
    }
    if (option.name != kConfigFlag) return fail("flag provided but not defined: -" + option.name);
    // The next argument is taken whatever it looks like: "-c -h" sets the path to "-h" and asks
    // for no help.
    if (!option.value && next < args.size()) option.value = args[next++];
    if (!option.value) return fail("flag needs an argument: -" + option.name);
    result.path = *option.value;
  }
  // Looks at final values, so "-check -once -check=F" passes. It comes before any use of version,
  // which therefore excuses no conflict.
  if (result.check && result.once) return fail("-check and -once cannot be used together");
  if (result.testNotify && (result.check || result.once)) {
    // check and once cannot both be on here, so naming one of them is enough.
    return fail(std::string("-test-notify cannot be used with -") +
                (result.check ? "check" : "once"));
  }
  return result;
}

}  // namespace tovra
