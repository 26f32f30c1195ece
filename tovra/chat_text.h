#ifndef TOVRA_CHAT_TEXT_H_
#define TOVRA_CHAT_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tovra/chat_service.h"

namespace tovra {

// The words of a chat message, in Chinese: a title naming the machine and what happened
// ("tovra@router: 2 条记录已更新"), and one line per item in the items' order:
//   "www.example.com A (电信): 198.51.100.1 → 198.51.100.7（20 分钟内变化 5 次）"
//   "问题: www.example.com A: <reason>", "已恢复: www.example.com A: <reason>".
// Every text is one line of valid UTF-8 with no control character. Holds nothing but what the
// message's items and host hold.
struct ChatText {
  std::string title;
  std::vector<std::string> lines;
};
ChatText ChatWords(const ChatMessage& message);

// The lines of text, each after prefix, with separator between two, in at most max bytes: the
// lines that fit whole, a line too long by itself cut on a character boundary, and a last line
// saying how many were left out ("……另有 3 条未列出").
std::string ChatBody(const ChatText& text, std::string_view prefix, std::string_view separator,
                     std::size_t max);

// text cut to at most max bytes on a character boundary (ending in "…" when cut).
std::string ChatCut(std::string_view text, std::size_t max);

}  // namespace tovra

#endif  // TOVRA_CHAT_TEXT_H_
