#include "tests/local_service.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include "gtest/gtest.h"
#include "tovra/host_part.h"
#include "tovra/testing/log_lines.h"
#include "tovra/testing/test_certs.h"

namespace tovra::test {

LocalService::LocalService(std::string tokenId, std::string tokenSecret,
                           LocalServiceOptions options)
    : tokenId(std::move(tokenId)),
      tokenSecret(std::move(tokenSecret)),
      options(std::move(options)) {
  char pattern[] = "/tmp/tovra-service-test-XXXXXX";
  if (mkdtemp(pattern) != nullptr) dir = pattern;
  EXPECT_FALSE(dir.empty()) << "cannot make a temporary directory";
}

LocalService::~LocalService() {
  if (process) (void)process->Stop();
  if (!dir.empty()) std::filesystem::remove_all(dir);
}

void LocalService::Start(const std::vector<DomainConfig>& entries, const std::string& apiBase,
                         const std::string& echoUrl, std::vector<std::string> extraEnv) {
  std::string config = options.api3Keys
                           ? "[common]\nsecret_id = " + tokenId + "\nsecret_key = " + tokenSecret
                           : "[common]\nid = " + tokenId + "\ntoken = " + tokenSecret;
  config += "\n" + options.commonLines;
  std::vector<std::string> names;
  for (const DomainConfig& entry : entries) {
    config += "[domain<" + entry.Prefix + RecordType(entry.Type) + entry.Line +
              ">]\ndomain = " + entry.Domain + "\nprefix = " + entry.Prefix + "\n";
    if (entry.Type != IpFamily::kV4) config += "type = AAAA\n";
    if (!entry.Line.empty()) config += "line = " + entry.Line + "\n";
    if (entry.create) config += "create = yes\n";
    if (!entry.interfaces.empty()) {
      config += entry.Type == IpFamily::kV4 ? "ipv4_interface =" : "ipv6_interface =";
      for (const std::string& name : entry.interfaces) config += " " + name;
      config += "\n";
    }
    if (!entry.echoInterfaces.empty()) {
      config += entry.Type == IpFamily::kV4 ? "ipv4_echo_interface =" : "ipv6_echo_interface =";
      for (const std::string& name : entry.echoInterfaces) config += " " + name;
      config += "\n";
    }
    if (entry.HostPart) config += "ipv6_suffix = " + *WithHostPart("::", *entry.HostPart) + "\n";
    if (entry.allowPrivate) config += "allow_private = yes\n";
    if (!entry.onChange.empty()) {
      config += "on_change =";
      for (const std::string& word : entry.onChange) config += " " + word;
      config += "\n";
    }
    names.push_back(entry.Prefix + "." + entry.Domain);
  }
  extraEnv.push_back((options.api3Keys ? "TOVRA_LOCAL_API3_BASE=" : "TOVRA_LOCAL_API_BASE=") +
                     apiBase);
  extraEnv.push_back("TOVRA_LOCAL_ECHO_URL=" + echoUrl);
  StartWith(config, std::move(extraEnv));
  records = std::move(names);
}

void LocalService::StartWith(const std::string& configText, std::vector<std::string> extraEnv) {
  records.clear();
  const std::string path = dir + "/tovra.ini";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << configText;

  ProcessOptions processOptions;
  processOptions.argv = {options.binary, "-c", path};
  processOptions.cwd = dir;
  processOptions.extraEnv = std::move(extraEnv);
  if (options.runAs) {
    // The binary and the test CA where the test builds them may be out of the other user's
    // reach: copies in the service's own directory are not.
    const std::string binary =
        dir + "/" + std::filesystem::path(options.binary).filename().string();
    const std::string caFile = dir + "/" + kCaFileName;
    for (const auto& [from, to] : {std::pair{options.binary, binary}, {TestCaFile(), caFile}}) {
      std::error_code error;
      std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing,
                                 error);
      ASSERT_FALSE(error) << "cannot copy " << from << ": " << error.message();
    }
    for (const std::string& owned : {dir, path, binary, caFile}) {
      ASSERT_EQ(chown(owned.c_str(), options.runAs->first, options.runAs->second), 0) << owned;
    }
    processOptions.argv[0] = binary;
    processOptions.extraEnv.push_back("TOVRA_LOCAL_CA_FILE=" + caFile);
    processOptions.runAs = options.runAs;
  }
  process = std::make_unique<RunningProcess>(processOptions);
  ASSERT_TRUE(process->Started());
}

ProcessResult LocalService::Finish(const std::set<std::string>* addresses) {
  if (!process) return {};
  EXPECT_TRUE(process->Running()) << "the service ended on its own";
  const ProcessResult result = process->Stop();
  process.reset();
  // SIGTERM is a request to stop: the service ends by itself, with status 0.
  EXPECT_EQ(result.exitCode, 0) << Shown(result.err);
  EXPECT_FALSE(result.timedOut) << "SIGTERM did not end it";
  EXPECT_FALSE(HasToken(result.out)) << "the token is on standard output";
  EXPECT_FALSE(HasToken(result.err)) << "the token is on standard error";
  // Nothing but outcome lines (no warning, no sanitizer report), each for a configured record.
  for (const LoggedMessage& line : OutcomesOf(result.err, {tokenId, tokenSecret})) {
    if (IsProblemMessage(line.message) || IsHookMessage(line.message)) continue;
    if (IsCallMessage(line.message) || IsLeftAloneMessage(line.message)) continue;
    if (!line.outcome) {
      ADD_FAILURE() << "not an outcome line: " << line.message;
    } else if (line.outcome->kind != Outcome::Kind::kUnchanged &&
               std::find(records.begin(), records.end(), line.outcome->record) == records.end()) {
      ADD_FAILURE() << "a record that is not configured: " << line.message;
    } else if (addresses != nullptr && addresses->count(line.outcome->ip) == 0) {
      ADD_FAILURE() << "an address the echo service never gave: " << line.message;
    }
  }
  return result;
}

void LocalService::Pump(std::chrono::milliseconds duration) {
  for (const std::string& line : process->Lines(duration)) {
    std::string message = MessageOf(line);
    if (IsProblemMessage(message)) {
      problems.push_back(std::move(message));
    } else {
      logged.push_back({std::chrono::steady_clock::now(), std::move(message)});
    }
  }
}

bool LocalService::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Pump(std::chrono::milliseconds(20));
  }
  return true;
}

std::optional<std::size_t> LocalService::WaitFor(const std::string& message, std::size_t since,
                                                 std::chrono::milliseconds timeout) {
  std::optional<std::size_t> found;
  (void)PumpUntil(
      [&] {
        for (std::size_t i = since; i < logged.size(); ++i) {
          if (logged[i].message == message) {
            found = i;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

std::vector<std::string> LocalService::NextMessages(std::size_t n,
                                                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> messages;
  while (messages.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const std::optional<std::string> line = Process().WaitForLine(
        [this](const std::string& line) {
          if (!IsProblemMessage(MessageOf(line))) return true;
          problems.push_back(MessageOf(line));
          return false;
        },
        left);
    if (!line) break;
    messages.push_back(MessageOf(*line));
  }
  return messages;
}

int LocalService::Count(const std::string& text) const {
  return static_cast<int>(std::count_if(logged.begin(), logged.end(), [&](const LoggedLine& line) {
    return line.message.find(text) != std::string::npos;
  }));
}

std::string LocalService::MessageOf(const std::string& line) const {
  return test::MessageOf(line, {tokenId, tokenSecret});
}

std::string LocalService::Shown(const std::string& text) const {
  return test::Shown(text, {tokenId, tokenSecret});
}

bool LocalService::HasToken(const std::string& text) const {
  return text.find(tokenId) != std::string::npos || text.find(tokenSecret) != std::string::npos;
}

}  // namespace tovra::test
