/*
 * Compiles a regular expression into a small program and runs it over a text without backtracking.
 * Compile decodes the pattern, has Parser turn it into a tree of Node, lets emit flatten the tree
 * into a vector of Instruction, and appends kMatch last. Search then goes through the text one
 * character at a time, keeping the set of instructions that could still lead to a match, so it has
 * no need to return to an earlier position. Jump targets are indexes into the vector, so
 * instructions must keep their places once emitted.
 */
#include "inidoc/pattern.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "inidoc/unicode_space.h"

namespace inidoc {

namespace {

// runesOf puts this in place of a byte it cannot decode, so a pattern can name such a byte as
// "\x{FFFD}", and a real U+FFFD in the text matches the same way.
constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;
constexpr int kMaxRepeat = 1000;
// Beyond this many instructions a pattern is refused, as a repetition of a repetition could
// otherwise take any amount of memory.
constexpr std::size_t kMaxProgram = 20000;

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

// The characters of text, each byte outside a well-formed UTF-8 sequence one U+FFFD.
std::u32string runesOf(std::string_view text) {
  // A character takes at least one byte, so the byte count is enough room. A length of 0 is raised
  // to 1 to keep the loop moving: the truncated "\xe4\xb8" gives two characters.
  std::u32string runes;
  runes.reserve(text.size());
  while (!text.empty()) {
    char32_t rune = 0;
    std::size_t length = DecodeRune(text, &rune);
    if (length == 0) {
      rune = kReplacement;
      length = 1;
    }
    runes += rune;
    text.remove_prefix(length);
  }
  return runes;
}

// Goes through the sorted ranges with next as the lowest character not yet covered, and writes out
// the gap before a range. For '0' to '9' the result is 0 to '/' and ':' to kMaxRune.
Ranges complement(Ranges ranges) {
  std::sort(ranges.begin(), ranges.end());
  Ranges out;
  char32_t next = 0;
  for (const auto& [lo, hi] : ranges) {
    if (lo > next) out.emplace_back(next, lo - 1);
    // Ranges may overlap, as in "[^a-zc]", so next must not move back: 'c' ends below it and
    // changes nothing. A range ending at kMaxRune moves next past it, and no last gap is added.
    if (hi >= next) next = hi + 1;
  }
  if (next <= kMaxRune) out.emplace_back(next, kMaxRune);
  return out;
}

bool isDigit(char32_t c) { return c >= '0' && c <= '9'; }

}  // namespace

// One step of the program. kRune, kAny and kClass consume a character and go on to the following
// index, kBegin and kEnd go on to it without consuming, and kSplit and kJump name their targets.
// kMatch ends the program, which keeps a step to the following index inside the vector.
struct Pattern::Instruction {
  enum Op { kRune, kAny, kClass, kSplit, kJump, kBegin, kEnd, kMatch };
  Op op = kMatch;
  char32_t rune = 0;
  int x = 0;  // kSplit, kJump: the next instruction; kSplit: y the other one
  int y = 0;
  Ranges ranges;  // kClass: the characters it matches

  bool Matches(char32_t c) const {
    switch (op) {
      case kRune:
        return c == rune;
      case kAny:
        return c != '\n';
      case kClass:
        for (const auto& [lo, hi] : ranges) {
          if (c >= lo && c <= hi) return true;
        }
        return false;
      // Search resolves the other instructions in add, so its lists do not bring them here.
      default:
        return false;
    }
  }
};

namespace {

using Instruction = Pattern::Instruction;

// The parsed pattern: one node per construct.
struct Node {
  enum Kind { kRune, kAny, kClass, kBegin, kEnd, kConcat, kAlternate, kRepeat };
  Kind kind = kConcat;
  char32_t rune = 0;
  Ranges ranges;
  int min = 0;
  int max = 0;  // -1: no upper bound
  // The parts of kConcat and kAlternate in pattern order, or the single operand of kRepeat; the
  // other kinds have none. A kConcat without children matches the empty text.
  std::vector<Node> children;
};

Node leaf(Node::Kind kind, char32_t rune = 0) {
  Node node;
  node.kind = kind;
  node.rune = rune;
  return node;
}

Node classNode(Ranges ranges) {
  Node node = leaf(Node::kClass);
  node.ranges = std::move(ranges);
  return node;
}

// A recursive-descent parser, one method per level of binding: alternation, concatenation,
// repetition, atom. They share pos, the next unread character. An empty result means an invalid
// pattern and is passed straight up, so pos has no meaning after it. Parse starts from the current
// pos, so a Parser serves for one call.
class Parser {
 public:
  explicit Parser(std::u32string text) : text(std::move(text)) {}

  std::optional<Node> Parse() {
    std::optional<Node> node = alternation();
    // alternation also stops at a ")" that no group opened, so unread text means an invalid
    // pattern: "a)" stops at 1 of 2.
    if (!node || pos != text.size()) return std::nullopt;
    return node;
  }

 private:
  bool atEnd() const { return pos >= text.size(); }
  // The 0 at the end equals none of the characters the parser looks for. Code that must tell the
  // end from a NUL in the pattern asks atEnd.
  char32_t peek() const { return atEnd() ? 0 : text[pos]; }

  std::optional<Node> alternation() {
    Node node = leaf(Node::kAlternate);
    while (true) {
      std::optional<Node> branch = concatenation();
      if (!branch) return std::nullopt;
      node.children.push_back(std::move(*branch));
      if (peek() != '|') break;
      ++pos;
    }
    if (node.children.size() == 1) return std::move(node.children.front());
    return node;
  }

  std::optional<Node> concatenation() {
    Node node = leaf(Node::kConcat);
    // An empty branch is valid and leaves the node without children, which is how "(a|)" accepts
    // the empty text.
    while (!atEnd() && peek() != '|' && peek() != ')') {
      std::optional<Node> item = repetition();
      if (!item) return std::nullopt;
      node.children.push_back(std::move(*item));
    }
    return node;
  }

  // A repetition's bounds at pos ("*", "+", "?" or a well-formed "{...}"), consumed; nothing
  // (pos unchanged) when there is none there, and *bad when the bounds are out of order or
  // too large.
  std::optional<std::pair<int, int>> repeatBounds(bool* bad) {
    const char32_t c = peek();
    if (c == '*' || c == '+' || c == '?') {
      ++pos;
      return std::pair{c == '+' ? 1 : 0, c == '?' ? 1 : -1};
    }
    if (c != '{') return std::nullopt;
    std::size_t at = pos + 1;
    auto number = [&](int* value) {
      const std::size_t start = at;
      long n = 0;
      while (at < text.size() && isDigit(text[at])) {
        // Held at 1001 so that a long row of digits cannot overflow, yet still fails the check
        // against kMaxRepeat.
        n = std::min<long>(n * 10 + (text[at] - '0'), kMaxRepeat + 1);
        ++at;
      }
      *value = static_cast<int>(n);
      return at > start;
    };
    int min = 0;
    if (!number(&min)) return std::nullopt;
    int max = min;
    if (at < text.size() && text[at] == ',') {
      ++at;
      // No number after the comma means no upper bound: "{2,}" gives 2 and -1, while "{2}" gives 2
      // and 2.
      if (!number(&max)) max = -1;
    }
    if (at >= text.size() || text[at] != '}') return std::nullopt;  // a literal "{"
    pos = at + 1;
    if (min > kMaxRepeat || max > kMaxRepeat || (max != -1 && max < min)) *bad = true;
    return std::pair{min, max};
  }

  std::optional<Node> repetition() {
    bool bad = false;
    if (repeatBounds(&bad)) return std::nullopt;  // nothing to repeat
    std::optional<Node> atom = this->atom();
    if (!atom) return std::nullopt;
    if (std::optional<std::pair<int, int>> bounds = repeatBounds(&bad)) {
      if (bad) return std::nullopt;
      if (peek() == '?') ++pos;                     // lazy: the same for whether it matches
      if (repeatBounds(&bad)) return std::nullopt;  // a repetition of a repetition
      Node node = leaf(Node::kRepeat);
      node.min = bounds->first;
      node.max = bounds->second;
      node.children.push_back(std::move(*atom));
      return node;
    }
    return atom;
  }

  std::optional<Node> atom() {
    // concatenation has checked that a character is left. A "{" that repeatBounds did not take
    // reaches the default case and stands for itself.
    const char32_t c = text[pos++];
    switch (c) {
      case '(': {
        // Of the forms that begin "(?", just "(?:" is accepted. Groups record nothing, so both
        // kinds return their inner node as it is.
        if (peek() == '?') {
          if (pos + 1 >= text.size() || text[pos + 1] != ':') return std::nullopt;
          pos += 2;
        }
        std::optional<Node> inner = alternation();
        if (!inner || peek() != ')') return std::nullopt;
        ++pos;
        return inner;
      }
      case '[':
        return characterClass();
      case '.':
        return leaf(Node::kAny);
      case '^':
        return leaf(Node::kBegin);
      case '$':
        return leaf(Node::kEnd);
      case '\\': {
        if (atEnd()) return std::nullopt;
        const char32_t e = text[pos];
        // These two are positions, not characters, so they are handled outside escape, which
        // classItem shares; "[\A]" is therefore invalid.
        if (e == 'A' || e == 'z') {
          ++pos;
          return leaf(e == 'A' ? Node::kBegin : Node::kEnd);
        }
        std::optional<Ranges> ranges = escape();
        if (!ranges) return std::nullopt;
        if (ranges->size() == 1 && ranges->front().first == ranges->front().second) {
          return leaf(Node::kRune, ranges->front().first);
        }
        return classNode(std::move(*ranges));
      }
      default:
        return leaf(Node::kRune, c);
    }
  }

  // The characters of the escape after a "\" at pos, consumed.
  std::optional<Ranges> escape() {
    // Both callers check atEnd first, so a character is there to read.
    const char32_t e = text[pos++];
    switch (e) {
      case 'd':
      case 'D':
        return e == 'd' ? Ranges{{'0', '9'}} : complement({{'0', '9'}});
      case 's':
      case 'S': {
        Ranges space{{'\t', '\n'}, {'\f', '\r'}, {' ', ' '}};
        return e == 's' ? space : complement(space);
      }
      case 'w':
      case 'W': {
        Ranges word{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
        return e == 'w' ? word : complement(word);
      }
      case 't':
        return Ranges{{'\t', '\t'}};
      case 'n':
        return Ranges{{'\n', '\n'}};
      case 'v':
        return Ranges{{'\v', '\v'}};
      case 'f':
        return Ranges{{'\f', '\f'}};
      case 'r':
        return Ranges{{'\r', '\r'}};
      case 'a':
        return Ranges{{'\a', '\a'}};
      case 'x': {
        std::optional<char32_t> rune = hex();
        if (!rune) return std::nullopt;
        return Ranges{{*rune, *rune}};
      }
      default:
        // Any punctuation stands for itself; letters and digits are reserved.
        if (e < 0x80 && !isDigit(e) && !((e | 0x20) >= 'a' && (e | 0x20) <= 'z')) {
          return Ranges{{e, e}};
        }
        return std::nullopt;
    }
  }

  // The character of "\x{H...}" or "\xHH" after the "x".
  std::optional<char32_t> hex() {
    auto digit = [](char32_t c) -> int {
      if (isDigit(c)) return static_cast<int>(c - '0');
      if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return static_cast<int>((c | 0x20) - 'a' + 10);
      return -1;
    };
    char32_t value = 0;
    if (peek() == '{') {
      ++pos;
      std::size_t digits = 0;
      for (; !atEnd() && digit(text[pos]) >= 0; ++pos, ++digits) {
        value = value * 16 + static_cast<char32_t>(digit(text[pos]));
        // Checking after each digit keeps value small enough that the next multiplication by 16
        // fits in 32 bits, however many digits follow.
        if (value > kMaxRune) return std::nullopt;
      }
      if (digits == 0 || peek() != '}') return std::nullopt;
      ++pos;
      return value;
    }
    for (int i = 0; i < 2; ++i, ++pos) {
      if (atEnd() || digit(text[pos]) < 0) return std::nullopt;
      value = value * 16 + static_cast<char32_t>(digit(text[pos]));
    }
    return value;
  }

  // A class after its "[": its items up to the closing "]", a first "]" being one of them.
  std::optional<Node> characterClass() {
    const bool negated = peek() == '^';
    if (negated) ++pos;
    Ranges ranges;
    bool first = true;
    while (true) {
      if (atEnd()) return std::nullopt;
      if (text[pos] == ']' && !first) break;
      first = false;
      std::optional<Ranges> item = classItem();
      if (!item) return std::nullopt;
      const bool single = item->size() == 1 && item->front().first == item->front().second;
      // A "-" just before the closing "]" is an ordinary item, so "[a-]" matches either character.
      if (peek() == '-' && pos + 1 < text.size() && text[pos + 1] != ']') {
        if (!single) return std::nullopt;  // a class cannot begin a range
        ++pos;
        std::optional<Ranges> upper = classItem();
        if (!upper || upper->size() != 1 || upper->front().first != upper->front().second ||
            upper->front().first < item->front().first) {
          return std::nullopt;
        }
        ranges.emplace_back(item->front().first, upper->front().first);
      } else {
        ranges.insert(ranges.end(), item->begin(), item->end());
      }
    }
    ++pos;
    // The negation covers the union of the items. Unlike ".", a class such as "[^a]" also matches
    // a line feed.
    return classNode(negated ? complement(std::move(ranges)) : std::move(ranges));
  }

  std::optional<Ranges> classItem() {
    const char32_t c = text[pos++];
    if (c != '\\') return Ranges{{c, c}};
    if (atEnd()) return std::nullopt;
    return escape();
  }

  const std::u32string text;
  std::size_t pos = 0;
};

Instruction control(Instruction::Op op, std::size_t x = 0) {
  Instruction in;
  in.op = op;
  in.x = static_cast<int>(x);
  return in;
}

// Appends the instructions of node to program; false when it grows past kMaxProgram.
bool emit(const Node& node, std::vector<Instruction>& program) {
  // Checked on entry to each node, so copying stops early: "(a{1000}){1000}" is given up soon
  // after 20000 instructions, not after a million.
  if (program.size() > kMaxProgram) return false;
  Instruction in;
  switch (node.kind) {
    case Node::kRune:
      in.op = Instruction::kRune;
      in.rune = node.rune;
      break;
    case Node::kAny:
      in.op = Instruction::kAny;
      break;
    case Node::kClass:
      in.op = Instruction::kClass;
      in.ranges = node.ranges;
      break;
    case Node::kBegin:
      in.op = Instruction::kBegin;
      break;
    case Node::kEnd:
      in.op = Instruction::kEnd;
      break;
    case Node::kConcat:
      for (const Node& child : node.children) {
        if (!emit(child, program)) return false;
      }
      return true;
    case Node::kAlternate: {
      std::vector<std::size_t> jumps;
      for (std::size_t i = 0; i + 1 < node.children.size(); ++i) {
        // "a|b" at index 0 becomes 0 split to 1 or 3, 1 'a', 2 jump to 4, 3 'b'. Targets that are
        // not known yet are filled in by index, since emit can reallocate the vector and leave a
        // reference dangling.
        const std::size_t split = program.size();
        program.push_back(control(Instruction::kSplit, split + 1));
        if (!emit(node.children[i], program)) return false;
        jumps.push_back(program.size());
        program.push_back(control(Instruction::kJump));
        program[split].y = static_cast<int>(program.size());
      }
      if (!emit(node.children.back(), program)) return false;
      for (std::size_t jump : jumps) program[jump].x = static_cast<int>(program.size());
      return true;
    }
    case Node::kRepeat: {
      const Node& child = node.children.front();
      // The required copies come first. With min and max both 0 nothing is emitted, and the
      // repetition matches the empty text.
      for (int i = 0; i < node.min; ++i) {
        if (!emit(child, program)) return false;
      }
      if (node.max == -1) {
        // The open end is a loop: "a{2,}" becomes 0 'a', 1 'a', 2 split to 3 or 5, 3 'a', 4 jump
        // to 2.
        const std::size_t split = program.size();
        program.push_back(control(Instruction::kSplit, split + 1));
        if (!emit(child, program)) return false;
        program.push_back(control(Instruction::kJump, split));
        program[split].y = static_cast<int>(program.size());
        return true;
      }
      // Each optional copy has a split that can leave for the end of them all: "a{1,3}" becomes 0
      // 'a', 1 split to 2 or 5, 2 'a', 3 split to 4 or 5, 4 'a'.
      std::vector<std::size_t> splits;
      for (int i = node.min; i < node.max; ++i) {
        splits.push_back(program.size());
        program.push_back(control(Instruction::kSplit, program.size() + 1));
        if (!emit(child, program)) return false;
      }
      for (std::size_t split : splits) program[split].y = static_cast<int>(program.size());
      return true;
    }
  }
  program.push_back(std::move(in));
  return true;
}

}  // namespace

// Copies of a Pattern share one constant program. Search keeps its working state in locals, so it
// changes nothing in the Pattern.
Pattern::Pattern(std::vector<Instruction> program)
    : program(std::make_shared<const std::vector<Instruction>>(std::move(program))) {}

std::optional<Pattern> Pattern::Compile(std::string_view pattern) {
  std::u32string runes;
  while (!pattern.empty()) {
    char32_t rune = 0;
    const std::size_t length = DecodeRune(pattern, &rune);
    if (length == 0) return std::nullopt;  // a pattern is UTF-8 text
    runes += rune;
    pattern.remove_prefix(length);
  }
  std::optional<Node> tree = Parser(std::move(runes)).Parse();
  if (!tree) return std::nullopt;
  std::vector<Instruction> program;
  if (!emit(*tree, program)) return std::nullopt;
  program.push_back(control(Instruction::kMatch));
  return Pattern(std::move(program));
}

bool Pattern::Search(std::string_view text) const {
  const std::vector<Instruction>& code = *program;
  const std::u32string runes = runesOf(text);
  // Each list holds the character-consuming instructions alive at one position; mark[pc] is
  // the generation of the list pc was last added to.
  std::vector<std::size_t> mark(code.size(), 0);
  std::vector<int> current, next, stack;
  // Adds pc and what it leads to without consuming; true when that reaches the match.
  auto add = [&](std::vector<int>& list, int start, std::size_t generation, std::size_t pos) {
    stack.assign(1, start);
    while (!stack.empty()) {
      const int pc = stack.back();
      stack.pop_back();
      // Visiting an instruction once per generation ends empty loops such as "(a*)*" and keeps a
      // list no longer than the program. Marks start at 0 and generations at 1, so nothing counts
      // as visited at first.
      if (mark[pc] == generation) continue;
      mark[pc] = generation;
      const Instruction& in = code[pc];
      switch (in.op) {
        case Instruction::kMatch:
          return true;
        case Instruction::kJump:
          stack.push_back(in.x);
          break;
        case Instruction::kSplit:
          stack.push_back(in.y);
          stack.push_back(in.x);
          break;
        case Instruction::kBegin:
          // When the position does not fit, this path ends here; other paths in the list go on.
          if (pos == 0) stack.push_back(pc + 1);
          break;
        case Instruction::kEnd:
          if (pos == runes.size()) stack.push_back(pc + 1);
          break;
        default:
          list.push_back(pc);
      }
    }
    return false;
  };
  // pos also takes the value runes.size(), where no character is left but "$" and empty matches
  // must still be tried, as for "^$" on an empty text.
  for (std::size_t pos = 0;; ++pos) {
    // A match may start at any position: the search is unanchored.
    if (add(current, 0, pos + 1, pos)) return true;
    if (pos == runes.size()) return false;
    next.clear();
    for (int pc : current) {
      // The generation pos + 2 is the one the next round uses for its own start at instruction 0,
      // so both fill one list without duplicates. For "b" on "abc", 'a' leaves next empty, then
      // 'b' at position 1 leads to kMatch.
      if (code[pc].Matches(runes[pos]) && add(next, pc + 1, pos + 2, pos + 1)) return true;
    }
    std::swap(current, next);
  }
}

}  // namespace inidoc
