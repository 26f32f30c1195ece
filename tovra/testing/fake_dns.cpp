#include "tovra/testing/fake_dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovra::test {

namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint8_t kNoSuchName = 3;

struct Question {
  std::string name;     // lower case, labels joined by "."
  std::size_t end = 0;  // offset just past the question's type and class
  std::uint16_t type = 0;
};

// The first question of a query, or nothing when it does not parse (compression is not
// expected in a question and not accepted).
std::optional<Question> readQuestion(const std::uint8_t* data, std::size_t size) {
  if (size < 12) return std::nullopt;
  Question question;
  std::size_t at = 12;
  while (at < size && data[at] != 0) {
    const std::size_t length = data[at];
    if (length > 63 || at + 1 + length > size) return std::nullopt;
    if (!question.name.empty()) question.name += '.';
    for (std::size_t i = 0; i < length; ++i) {
      question.name += static_cast<char>(std::tolower(data[at + 1 + i]));
    }
    at += 1 + length;
  }
  if (at + 5 > size) return std::nullopt;
  question.type = static_cast<std::uint16_t>(data[at + 1] << 8 | data[at + 2]);
  question.end = at + 5;
  return question;
}

}  // namespace

FakeDns::FakeDns(std::map<std::string, std::string> addresses, const std::string& bindAddress,
                 int port)
    : addresses(std::move(addresses)) {
  // A numeric address of either family; an IPv6 link-local one names its interface
  // ("fe80::53%eth0"), as a router's resolv.conf does.
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(bindAddress.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return;
  fd = socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) return;
  thread = std::thread([this] { serve(); });
}

FakeDns::~FakeDns() {
  stopping = true;
  if (thread.joinable()) thread.join();
  if (fd >= 0) close(fd);
}

void FakeDns::serve() {
  std::array<std::uint8_t, 512> query{};
  while (!stopping) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const ssize_t got = recvfrom(fd, query.data(), query.size(), 0,
                                 reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (got <= 0) continue;
    const std::optional<Question> question =
        readQuestion(query.data(), static_cast<std::size_t>(got));
    if (!question) continue;
    const auto known = addresses.find(question->name);
    std::array<std::uint8_t, 4> ip{};
    const bool answered = known != addresses.end() && question->type == kTypeA &&
                          inet_pton(AF_INET, known->second.c_str(), ip.data()) == 1;

    // The header and the question as asked; a reply, recursion available, one question.
    std::vector<std::uint8_t> reply(query.begin(),
                                    query.begin() + static_cast<long>(question->end));
    reply[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x01));
    reply[3] = static_cast<std::uint8_t>(0x80 | (known == addresses.end() ? kNoSuchName : 0));
    reply[4] = 0;
    reply[5] = 1;
    reply[6] = 0;
    reply[7] = answered ? 1 : 0;
    for (int i = 8; i < 12; ++i) reply[i] = 0;
    if (answered) {
      // The name as a pointer to the question's, type A, class IN, a minute to live.
      const std::uint8_t record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      reply.insert(reply.end(), std::begin(record), std::end(record));
      reply.insert(reply.end(), ip.begin(), ip.end());
    }
    (void)sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
                 peerLength);
  }
}

}  // namespace tovra::test
