#ifndef TOVRA_CHAT_SIGN_H_
#define TOVRA_CHAT_SIGN_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tovra {

// DingTalk's signature (加签) of a message sent at timestampMs (milliseconds since the epoch):
// base64 of HMAC-SHA256 under secret of "<timestampMs>\n<secret>", before URL escaping. It goes
// into the address as "&timestamp=<timestampMs>&sign=<escaped>". Pure.
std::string DingTalkSign(std::string_view secret, std::int64_t timestampMs);

// Feishu's (and Lark's) signature (签名校验) of a message sent at timestamp (seconds since the
// epoch): base64 of HMAC-SHA256 keyed with "<timestamp>\n<secret>" over no data. It goes into
// the body as "timestamp" (a string) and "sign". Pure.
std::string FeishuSign(std::string_view secret, std::int64_t timestamp);

}  // namespace tovra

#endif  // TOVRA_CHAT_SIGN_H_
