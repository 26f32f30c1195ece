// Decodes any bytes as an API reply: as a Record.List reply and as a reply read only for its
// status code, which must agree on the code; as an API 3.0 reply; and as every chat service's
// answer.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tovra/chat_service.h"
#include "tovra/dnspod.h"
#include "tovra/tencent_dnspod.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const auto [list, listError] = tovra::DecodeRecordList(body);
  const auto [status, codeError] = tovra::DecodeStatus(body);
  const std::string& code = status.Code;

  for (const tovra::Error& error : {listError, codeError}) {
    if (error && !error->starts_with("decode reply: ")) fail("error without the decode prefix");
  }
  // A list that decodes has a status that decodes; the list may fail on its records alone.
  if (!listError) {
    if (codeError) fail("the list decodes but its status code does not");
    if (code != list.Status.Code) fail("the two decoders read different codes");
  }

  const tovra::DecodedTencentReply api3 = tovra::DecodeTencentReply(body);
  if (api3.error && !api3.error->starts_with("decode reply: ")) {
    fail("API 3.0: error without the decode prefix");
  }
  if (!api3.error && api3.apiError && !api3.records.empty()) {
    fail("API 3.0: an error reply with records");
  }

  // A chat answer is delivered with nothing to say, or says why in one line naming its service.
  // The service and the status come from the input's length, so that an input costs one read.
  constexpr long kStatuses[] = {200, 400, 429, 503};
  const auto chat = static_cast<tovra::ChatService>(
      size / 4 % (static_cast<std::size_t>(tovra::ChatService::kWebhook) + 1));
  const tovra::ChatAnswer answer = tovra::ReadChatAnswer(
      chat,
      tovra::HttpReply{.body = std::string(body), .error = {}, .status = kStatuses[size % 4]});
  if ((answer.verdict == tovra::ChatAnswer::Verdict::kDelivered) != answer.why.empty()) {
    fail("chat: a verdict and its words disagree");
  }
  if (!answer.why.empty() && !answer.why.starts_with(tovra::ChatServiceName(chat))) {
    fail("chat: words that do not name the service");
  }
  for (char c : answer.why) {
    if (static_cast<unsigned char>(c) < 0x20) fail("chat: a control character in the words");
  }
  return 0;
}
