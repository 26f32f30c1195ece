/*
 * Orders two version strings by cutting each into typed tokens and walking the two lists in step.
 * While the kinds agree, the texts are compared by the rule of their kind, and the first
 * difference decides. Where the kinds part, a pre-release suffix makes its side lower; otherwise
 * the order of the Kind enumerators decides, so reordering them changes results.
 */
#include "apkv3/version.h"

#include <cctype>
#include <string>
#include <vector>

namespace apkv3 {
namespace {

// Token kinds, in the order that decides between two versions whose kinds differ: the side
// whose next kind comes later is the lower one.
enum class Kind { kNumber, kDotNumber, kLetter, kSuffix, kSuffixNumber, kHash, kRevision, kEnd };

struct Token {
  Kind kind;
  std::string text;
};

// The index is the rank. The empty name at 4 stands for a plain release and must stay at
// kReleaseRank: names before it sort below the release. An unknown suffix gets the same rank 4.
constexpr const char* kSuffixes[] = {"alpha", "beta", "pre", "rc", "", "cvs", "svn", "git", "hg", "p"};
constexpr int kReleaseRank = 4;

int SuffixRank(const std::string& name) {
  for (int i = 0; i < static_cast<int>(std::size(kSuffixes)); ++i) {
    if (name == kSuffixes[i]) return i;
  }
  return kReleaseRank;
}

// "1.0_rc1-r2" becomes number 1, dot number 0, suffix rc, suffix number 1, revision 2 and end. A
// dot makes no token; it only marks the digits after it.
std::vector<Token> Tokens(std::string_view v) {
  std::vector<Token> out;
  size_t i = 0;
  auto digits = [&](size_t from) {
    size_t end = from;
    while (end < v.size() && std::isdigit(static_cast<unsigned char>(v[end]))) ++end;
    return end;
  };
  while (i < v.size()) {
    char c = v[i];
    size_t end;
    if (std::isdigit(static_cast<unsigned char>(c))) {
      end = digits(i);
      bool dot = !out.empty() && i > 0 && v[i - 1] == '.';
      Kind kind = !out.empty() && out.back().kind == Kind::kSuffix ? Kind::kSuffixNumber
                  : dot ? Kind::kDotNumber : Kind::kNumber;
      out.push_back({kind, std::string(v.substr(i, end - i))});
    } else if (c == '.') {
      end = i + 1;
    } else if (c == '_') {
      end = i + 1;
      while (end < v.size() && std::isalpha(static_cast<unsigned char>(v[end]))) ++end;
      out.push_back({Kind::kSuffix, std::string(v.substr(i + 1, end - i - 1))});
    } else if (c == '~') {
      end = i + 1;
      while (end < v.size() && std::isxdigit(static_cast<unsigned char>(v[end]))) ++end;
      out.push_back({Kind::kHash, std::string(v.substr(i + 1, end - i - 1))});
    } else if (c == '-' && i + 1 < v.size() && v[i + 1] == 'r') {
      end = digits(i + 2);
      out.push_back({Kind::kRevision, std::string(v.substr(i + 2, end - i - 2))});
    } else {
      end = i + 1;
      out.push_back({Kind::kLetter, std::string(1, c)});
    }
    i = end;
  }
  // Both lists finish with this token, so the comparison stops inside them.
  out.push_back({Kind::kEnd, ""});
  return out;
}

// Works on the digits as text, so no length overflows: without leading zeros the longer number is
// larger. Empty and all-zero texts are equal, so "-r" equals "-r0".
int CompareNumbers(const std::string& a, const std::string& b) {
  size_t i = a.find_first_not_of('0'), j = b.find_first_not_of('0');
  std::string x = i == std::string::npos ? "" : a.substr(i), y = j == std::string::npos ? "" : b.substr(j);
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return x.compare(y) < 0 ? -1 : x == y ? 0 : 1;
}

bool Prerelease(const Token& t) { return t.kind == Kind::kSuffix && SuffixRank(t.text) < kReleaseRank; }

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  std::vector<Token> x = Tokens(a), y = Tokens(b);
  size_t i = 0;
  for (; i < x.size() && i < y.size() && x[i].kind == y[i].kind; ++i) {
    const Token &s = x[i], &t = y[i];
    int order = 0;
    switch (s.kind) {
      case Kind::kDotNumber:
        // A leading zero makes the part compare as text, like a decimal fraction: 1.05 is below
        // 1.5, while 1.10 is above 1.9. A lone 0 does not count.
        if ((s.text.size() > 1 && s.text[0] == '0') || (t.text.size() > 1 && t.text[0] == '0')) {
          order = s.text.compare(t.text);
          break;
        }
        [[fallthrough]];
      case Kind::kNumber:
      case Kind::kSuffixNumber:
      case Kind::kRevision:
        order = CompareNumbers(s.text, t.text);
        break;
      case Kind::kSuffix:
        order = SuffixRank(s.text) - SuffixRank(t.text);
        break;
      case Kind::kLetter:
      case Kind::kHash:
        order = s.text.compare(t.text);
        break;
      case Kind::kEnd:
        return 0;
    }
    if (order != 0) return order < 0 ? -1 : 1;
  }
  // Needed before the kind rule, which alone would put 1.0 below 1.0_rc1, since kEnd comes after
  // kSuffix. The kinds differ here, so at most one side is a pre-release.
  if (Prerelease(x[i])) return -1;
  if (Prerelease(y[i])) return 1;
  return x[i].kind > y[i].kind ? -1 : 1;
}

}  // namespace apkv3
