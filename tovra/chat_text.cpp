/*
 * Builds the text of a chat message in two stages. First the counts per kind become the title and
 * each item becomes one line, except that a test message gets one fixed line. ChatBody then packs
 * those lines, in order, into a byte limit. The ChatText passed along is all that links the
 * stages.
 */
#include "tovra/chat_text.h"

#include "tovra/text.h"

namespace tovra {

namespace {

// A single line longer than this is cut, so that one long reason leaves room for the others.
constexpr std::size_t kMaxLine = 1000;

// "www.example.com A (电信)", or the reason's own words for a problem of the whole run.
std::string recordOf(const HookEvent& event) {
  std::string out = event.name;
  if (!event.type.empty()) out += (out.empty() ? "" : " ") + event.type;
  if (!event.line.empty()) out += " (" + event.line + ")";
  return out;
}

std::string lineOf(const ChatItem& item) {
  const HookEvent& event = item.event;
  const std::string record = recordOf(event);
  switch (event.kind) {
    case HookEventKind::kChanged: {
      std::string out =
          record + ": " + (event.old.empty() ? "无" : event.old) + " → " + event.value;
      if (item.changes > 1) {
        out += "（";
        // The span is left out when since is 0 or not before the event. Adding 59 rounds up to
        // whole minutes: 61 seconds gives (61 + 59) / 60 = 2.
        if (item.since > 0 && event.time > item.since) {
          out += std::to_string((event.time - item.since + 59) / 60) + " 分钟内";
        }
        out += "变化 " + std::to_string(item.changes) + " 次）";
      }
      return out;
    }
    case HookEventKind::kProblem:
      return "问题: " + (record.empty() ? "" : record + ": ") + event.reason;
    case HookEventKind::kProblemGone:
      return "已恢复: " + (record.empty() ? "" : record + ": ") + event.reason;
  }
  return record;
}

std::string titleOf(const ChatMessage& message) {
  const std::string who = "tovra@" + message.host;
  if (message.test) return who + " 测试消息";
  int counts[3] = {0, 0, 0};
  // The kind's numeric value is the index, so the enum's order must match the wording below, and a
  // fourth kind needs a larger array.
  for (const ChatItem& item : message.items) ++counts[static_cast<int>(item.event.kind)];
  std::vector<std::string> parts;
  if (counts[0] > 0) parts.push_back(std::to_string(counts[0]) + " 条记录已更新");
  if (counts[1] > 0) parts.push_back(std::to_string(counts[1]) + " 个问题");
  if (counts[2] > 0) parts.push_back(std::to_string(counts[2]) + " 个问题已恢复");
  return parts.empty() ? who : who + ": " + Join(parts, "，");
}

}  // namespace

ChatText ChatWords(const ChatMessage& message) {
  ChatText text{.title = OneLine(titleOf(message), kMaxLine), .lines = {}};
  if (message.test) {
    text.lines.push_back("这是一条测试消息：tovra 的通知能送到这里。");
    return text;
  }
  for (const ChatItem& item : message.items) text.lines.push_back(OneLine(lineOf(item), kMaxLine));
  return text;
}

std::string ChatCut(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  constexpr std::string_view kEllipsis = "…";
  if (max < kEllipsis.size()) return "";
  // The loop below steps back while the first dropped byte is a UTF-8 continuation byte. With max
  // 7, "电信息" (9 bytes) starts at end 4, inside 信, and moves to 3, giving "电…" in 6 bytes.
  std::size_t end = max - kEllipsis.size();
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + std::string(kEllipsis);
}

std::string ChatBody(const ChatText& text, std::string_view prefix, std::string_view separator,
                     std::size_t max) {
  // Room for the note of what was left out, which always fits.
  constexpr std::size_t kNoteRoom = 64;
  const std::size_t room = max > kNoteRoom ? max - kNoteRoom : 0;
  std::string out;
  std::size_t shown = 0;
  for (const std::string& line : text.lines) {
    const std::size_t extra = (out.empty() ? 0 : separator.size()) + prefix.size();
    const bool last = shown + 1 == text.lines.size();
    const std::size_t limit = last ? max : room;  // the last line may use the note's room
    if (out.size() + extra + line.size() > limit) {
      // Only the first line is ever cut. A later one that does not fit ends the loop, even if a
      // shorter one follows, so the lines shown are an unbroken run from the start and the rest
      // can simply be counted.
      if (shown > 0 || out.size() + extra >= limit) break;
      out += std::string(prefix) + ChatCut(line, limit - out.size() - extra);  // a line alone
    } else {
      if (!out.empty()) out += separator;
      out += std::string(prefix) + line;
    }
    ++shown;
  }
  if (shown < text.lines.size()) {
    if (!out.empty()) out += separator;
    out +=
        std::string(prefix) + "……另有 " + std::to_string(text.lines.size() - shown) + " 条未列出";
  }
  return out;
}

}  // namespace tovra
